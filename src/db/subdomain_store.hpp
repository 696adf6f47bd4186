/*
 * Declares the awaitable data operations for subdomains held by accounts: lookups by token, id,
 * name or name with base, listings per account or overall, a per-base count, creation, token
 * regeneration, tunnel-code, status and heartbeat writes, deletion, and creating a tunnel for a
 * subdomain. Each takes the shared Db and reports failure through Result or Status. The token
 * lookup hands out a shared read-only record that can sit in the cache, which is why
 * ForgetSubdomainToken sits beside it; the other reads return records by value.
 */
#pragma once
// Subdomains owned by accounts (table `user_subdomain`) and their tunnels.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/tunnel_store.hpp"

namespace rovel::db {

// One user_subdomain row; its members are PascalCase, unlike TunnelRecord, and LocalPort defaults
// to 0.
struct UserSubdomain {
  std::string ID;
  std::string UserEmail;
  std::string Subdomain;
  std::string DomainBase;
  std::string Token;
  std::string Status;
  int64_t LocalPort = 0;
  std::string TunnelCode;  // empty when NULL; left out of JSON when empty
  std::string CreatedAt;
  std::string UpdatedAt;
};

using SubdomainPtr = std::shared_ptr<const UserSubdomain>;

// Cached; null means none.
boost::asio::awaitable<Result<SubdomainPtr>> GetSubdomainByToken(Db& db, std::string token);
// Drops the cached lookup of `token`, so the next GetSubdomainByToken reads the row.
void ForgetSubdomainToken(Db& db, const std::string& token);
// For these finders an empty optional stands for no matching row, kept apart from a failed query,
// which comes back as the Result error.
boost::asio::awaitable<Result<std::optional<UserSubdomain>>> GetSubdomainByID(Db& db,
                                                                              std::string id);
boost::asio::awaitable<Result<std::optional<UserSubdomain>>> GetUserSubdomainByName(
    Db& db, std::string subdomain);
boost::asio::awaitable<Result<std::optional<UserSubdomain>>> GetUserSubdomainByNameAndBase(
    Db& db, std::string subdomain, std::string base);
boost::asio::awaitable<Result<std::vector<UserSubdomain>>> ListUserSubdomains(Db& db,
                                                                              std::string email);
boost::asio::awaitable<Result<std::vector<UserSubdomain>>> ListAllSubdomains(Db& db);
boost::asio::awaitable<Result<int64_t>> CountUserSubdomainsByBase(Db& db, std::string email,
                                                                  std::string base);
boost::asio::awaitable<Result<UserSubdomain>> CreateUserSubdomain(Db& db, std::string email,
                                                                  std::string subdomain,
                                                                  std::string base);
boost::asio::awaitable<Result<UserSubdomain>> RegenerateSubdomainToken(Db& db, std::string id);
boost::asio::awaitable<Status> UpdateSubdomainTunnelCode(Db& db, std::string id, std::string code);
boost::asio::awaitable<Status> UpdateSubdomainStatus(Db& db, std::string id, std::string status);
boost::asio::awaitable<Result<std::optional<UserSubdomain>>> HeartbeatSubdomain(Db& db,
                                                                                std::string id);
boost::asio::awaitable<Status> DeleteUserSubdomain(Db& db, std::string id);
// Yields the created tunnel as a TunnelRecord from the tunnel store, not as a subdomain row.
boost::asio::awaitable<Result<TunnelRecord>> CreateTunnelForSubdomain(Db& db, std::string token,
                                                                      std::string subdomain,
                                                                      std::string email);

}  // namespace rovel::db
