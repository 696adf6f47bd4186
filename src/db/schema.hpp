#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "db/db.hpp"

namespace rovel::db {

// Opens the pool, pings it (5 s), creates the schema idempotently and seeds the `default`
// settings row. Errors: "open db: ...", "ping db: ...", "exec schema: ...".
boost::asio::awaitable<Result<std::unique_ptr<Db>>> InitDB(std::string conninfo);

boost::asio::awaitable<Status> MigrateSubdomainDomainBase(Db& db);
boost::asio::awaitable<Status> MigrateUserAccountTable(Db& db);

// The thirteen tables in creation order.
extern const char* const kTableNames[13];

}  // namespace rovel::db
