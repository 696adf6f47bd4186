#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "db/db.hpp"

namespace rovel::db {

// The `default` row of server_config.
struct ServerConfigRecord {
  std::string id;
  std::string domain;
  std::string updated_at;
};

// Never fails: any read failure gives the built-in default address (not cached).
boost::asio::awaitable<std::shared_ptr<const ServerConfigRecord>> GetConfig(Db& db);
// Stores the public address and drops the cached record; returns the stored domain.
boost::asio::awaitable<Result<std::string>> SetConfig(Db& db, std::string domain);

}  // namespace rovel::db
