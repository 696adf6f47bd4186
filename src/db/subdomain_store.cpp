/*
 * Reads and writes user_subdomain rows and the tunnel rows bound to them. Lookups by token go
 * through the Db cache under a "subdomain:token:" key, while lookups by id, name or owner always
 * query. Creating a subdomain and regenerating its token read the row back by id, so callers get
 * stored values, defaults and timestamps included. Any change to a subdomain's tunnel code drops
 * every cached token entry, because cached records carry that code; deleting a subdomain first
 * removes the rows keyed by its code, one statement at a time.
 */
#include "db/subdomain_store.hpp"

#include <fmt/format.h>

#include "db/ids.hpp"
#include "db/row_convert.hpp"

namespace rovel::db {
namespace {

// Each of the six row selects lists the ten columns in the order subdomainFromRow reads them; a
// change here must be matched there.
constexpr const char* kSelectSubdomainByToken =
    "SELECT id, user_email, subdomain, domain_base, token, status, local_port, tunnel_code, "
    "created_at, updated_at FROM user_subdomain WHERE token = $1";
constexpr const char* kSelectSubdomainByID =
    "SELECT id, user_email, subdomain, domain_base, token, status, local_port, tunnel_code, "
    "created_at, updated_at FROM user_subdomain WHERE id = $1";
// subdomain is unique only together with domain_base, so a name can match several rows; LIMIT 1
// keeps one, with no ORDER BY to say which.
constexpr const char* kSelectSubdomainByName =
    "SELECT id, user_email, subdomain, domain_base, token, status, local_port, tunnel_code, "
    "created_at, updated_at FROM user_subdomain WHERE subdomain = $1 LIMIT 1";
constexpr const char* kSelectSubdomainByNameAndBase =
    "SELECT id, user_email, subdomain, domain_base, token, status, local_port, tunnel_code, "
    "created_at, updated_at FROM user_subdomain WHERE subdomain = $1 AND domain_base = $2";
constexpr const char* kSelectUserSubdomains =
    "SELECT id, user_email, subdomain, domain_base, token, status, local_port, tunnel_code, "
    "created_at, updated_at FROM user_subdomain WHERE user_email = $1 ORDER BY created_at ASC";
constexpr const char* kSelectAllSubdomains =
    "SELECT id, user_email, subdomain, domain_base, token, status, local_port, tunnel_code, "
    "created_at, updated_at FROM user_subdomain ORDER BY created_at ASC";
constexpr const char* kCountUserSubdomainsByBase =
    "SELECT COUNT(*) FROM user_subdomain WHERE user_email = $1 AND domain_base = $2";
// $6 fills both created_at and updated_at; a new row always starts active, with port 0 and no
// tunnel code.
constexpr const char* kInsertSubdomain =
    "INSERT INTO user_subdomain (id, user_email, subdomain, domain_base, token, status, "
    "local_port, tunnel_code, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, 'active', 0, NULL, $6, $6)";
constexpr const char* kUpdateSubdomainToken =
    "UPDATE user_subdomain SET token = $1, updated_at = $2 WHERE id = $3";
constexpr const char* kUpdateTunnelTokenByCode =
    "UPDATE tunnel SET auth_token = $1, updated_at = $2 WHERE code = $3";
constexpr const char* kUpdateSubdomainTunnelCode =
    "UPDATE user_subdomain SET tunnel_code = $1, status = $2, updated_at = $3 WHERE id = $4";
constexpr const char* kUpdateSubdomainStatus =
    "UPDATE user_subdomain SET status = $1, updated_at = $2 WHERE id = $3";
constexpr const char* kHeartbeatSubdomain =
    "UPDATE user_subdomain SET status = 'active', updated_at = $1 WHERE id = $2";
constexpr const char* kDeleteTCPPortsByCode = "DELETE FROM tunnel_tcp_port WHERE tunnel_code = $1";
constexpr const char* kDeleteLegacySubdomainByCode =
    "DELETE FROM tunnel_subdomain WHERE tunnel_code = $1";
// Deleting the tunnel row also removes its tunnel_log rows through ON DELETE CASCADE.
constexpr const char* kDeleteTunnelByCode = "DELETE FROM tunnel WHERE code = $1";
// What hangs off a subdomain's tunnel, removed before the subdomain itself.
constexpr const char* kCascadeByTunnelCode[] = {kDeleteTCPPortsByCode, kDeleteLegacySubdomainByCode,
                                                kDeleteTunnelByCode};
constexpr const char* kDeleteSubdomain = "DELETE FROM user_subdomain WHERE id = $1";
// Only six values are bound; the tunnel starts offline with zero counters and is marked
// subdomain_only = 1.
constexpr const char* kInsertSubdomainTunnel =
    "INSERT INTO tunnel (id, name, code, local_port, local_host, auth_token, client_id, status, "
    "public_url, p2p_info, description, total_bytes_in, total_bytes_out, total_connections, "
    "expires_at, subdomain_only, created_at, updated_at) "
    "VALUES ($1, $2, $3, NULL, NULL, $4, NULL, 'offline', NULL, NULL, $5, 0, 0, 0, NULL, 1, $6, "
    "$6)";

// Prefix of every cached token entry, so InvalidatePrefix can drop all of them at once.
constexpr const char* kTokenKey = "subdomain:token:";

Error subdomainNotFound() {
  return makeError("subdomain not found");
}

// The row after a write: it must be there, or the write went to a row that has since gone.
boost::asio::awaitable<Result<UserSubdomain>> readBack(Db& db, std::string id) {
  auto row = co_await GetSubdomainByID(db, std::move(id));
  if (!row) co_return row.error();
  if (!*row) co_return subdomainNotFound();
  co_return std::move(**row);
}

}  // namespace

boost::asio::awaitable<Result<SubdomainPtr>> GetSubdomainByToken(Db& db, std::string token) {
  auto key = kTokenKey + token;
  // A hit returns straight away; the entry may be an empty pointer stored by an earlier miss.
  auto [found, cached] = db.cache().GetAs<UserSubdomain>(key);
  if (found) co_return cached;
  auto row =
      co_await selectOne(db, kSelectSubdomainByToken, params(std::move(token)), subdomainFromRow);
  if (!row) co_return row.error();
  SubdomainPtr rec;
  if (*row) rec = std::make_shared<const UserSubdomain>(std::move(**row));
  // Misses are cached too, as an empty pointer, so a repeated unknown token does not reach the
  // database until the entry expires or is invalidated.
  db.cache().SetTTL(key, rec, db.cache().defaultTTL());
  co_return rec;
}

void ForgetSubdomainToken(Db& db, const std::string& token) {
  // Only this token's entry goes; other cached tokens stay.
  db.cache().Invalidate(kTokenKey + token);
}

boost::asio::awaitable<Result<std::optional<UserSubdomain>>> GetSubdomainByID(Db& db,
                                                                              std::string id) {
  co_return co_await selectOne(db, kSelectSubdomainByID, params(std::move(id)), subdomainFromRow);
}

boost::asio::awaitable<Result<std::optional<UserSubdomain>>> GetUserSubdomainByName(
    Db& db, std::string subdomain) {
  co_return co_await selectOne(db, kSelectSubdomainByName, params(std::move(subdomain)),
                               subdomainFromRow);
}

boost::asio::awaitable<Result<std::optional<UserSubdomain>>> GetUserSubdomainByNameAndBase(
    Db& db, std::string subdomain, std::string base) {
  co_return co_await selectOne(db, kSelectSubdomainByNameAndBase,
                               params(std::move(subdomain), std::move(base)), subdomainFromRow);
}

boost::asio::awaitable<Result<std::vector<UserSubdomain>>> ListUserSubdomains(Db& db,
                                                                              std::string email) {
  co_return co_await selectMany(db, kSelectUserSubdomains, params(std::move(email)),
                                subdomainFromRow);
}

boost::asio::awaitable<Result<std::vector<UserSubdomain>>> ListAllSubdomains(Db& db) {
  co_return co_await selectMany(db, kSelectAllSubdomains, {}, subdomainFromRow);
}

boost::asio::awaitable<Result<int64_t>> CountUserSubdomainsByBase(Db& db, std::string email,
                                                                  std::string base) {
  auto res =
      co_await exec(db, kCountUserSubdomainsByBase, params(std::move(email), std::move(base)));
  if (!res) co_return res.error();
  // COUNT(*) always yields one row, so row 0 exists even when the user has none and the count is
  // then 0.
  co_return res->int64(0, 0);
}

boost::asio::awaitable<Result<UserSubdomain>> CreateUserSubdomain(Db& db, std::string email,
                                                                  std::string subdomain,
                                                                  std::string base) {
  // Generated here so the new row can be read back by it; a duplicate subdomain on the same base
  // fails the insert and comes back as that error.
  auto id = newUUID();
  auto res = co_await exec(
      db, kInsertSubdomain,
      params(id, std::move(email), std::move(subdomain), std::move(base), genToken(), nowUTC()));
  if (!res) co_return res.error();
  co_return co_await readBack(db, std::move(id));
}

boost::asio::awaitable<Result<UserSubdomain>> RegenerateSubdomainToken(Db& db, std::string id) {
  auto token = genToken();
  auto now = nowUTC();
  // Read before the update to learn the bound tunnel code.
  auto current = co_await GetSubdomainByID(db, id);
  if (!current || !*current) co_return subdomainNotFound();

  // The token is generated once and written to both rows, so subdomain and tunnel end up with the
  // same value.
  auto res = co_await exec(db, kUpdateSubdomainToken, params(token, now, id));
  if (!res) co_return res.error();
  // The bound tunnel must accept the same token; if this fails the client simply cannot
  // claim the tunnel with the new token until it is recreated.
  if (!(*current)->TunnelCode.empty()) {
    auto synced =
        co_await exec(db, kUpdateTunnelTokenByCode, params(token, now, (*current)->TunnelCode));
    (void)synced;
  }
  co_return co_await readBack(db, std::move(id));
}

boost::asio::awaitable<Status> UpdateSubdomainTunnelCode(Db& db, std::string id, std::string code) {
  Param bound;
  // An empty code binds SQL NULL and sets status "inactive"; any other code is stored and sets
  // "active".
  if (!code.empty()) bound = code;
  auto res =
      co_await exec(db, kUpdateSubdomainTunnelCode,
                    params(std::move(bound), std::string(code.empty() ? "inactive" : "active"),
                           nowUTC(), std::move(id)));
  // Cached token lookups carry the tunnel code: a stale one would make admission create a
  // second tunnel for the same subdomain.
  db.cache().InvalidatePrefix(kTokenKey);
  // The cache was cleared before this check, so a failed update still drops the cached entries.
  if (!res) co_return res.error();
  co_return Status{};
}

boost::asio::awaitable<Status> UpdateSubdomainStatus(Db& db, std::string id, std::string status) {
  auto res =
      co_await exec(db, kUpdateSubdomainStatus, params(std::move(status), nowUTC(), std::move(id)));
  if (!res) co_return res.error();
  co_return Status{};
}

boost::asio::awaitable<Result<std::optional<UserSubdomain>>> HeartbeatSubdomain(Db& db,
                                                                                std::string id) {
  // An id that no longer exists updates no rows without error; the read that follows then returns
  // none.
  auto res = co_await exec(db, kHeartbeatSubdomain, params(nowUTC(), id));
  if (!res) co_return res.error();
  co_return co_await GetSubdomainByID(db, std::move(id));
}

boost::asio::awaitable<Status> DeleteUserSubdomain(Db& db, std::string id) {
  // Read first for its tunnel code, which keys the port, legacy subdomain and tunnel rows removed
  // below.
  auto current = co_await GetSubdomainByID(db, id);
  if (!current || !*current) co_return subdomainNotFound();

  // Best effort, without a transaction: whatever fails here is left behind, the subdomain
  // itself still goes.
  const auto& code = (*current)->TunnelCode;
  if (!code.empty()) {
    // Order: TCP ports, legacy subdomain mapping, then the tunnel itself; each result is ignored,
    // so one failure does not stop the next.
    for (const char* sql : kCascadeByTunnelCode) {
      auto done = co_await exec(db, sql, params(code));
      (void)done;
    }
  }
  auto res = co_await exec(db, kDeleteSubdomain, params(std::move(id)));
  if (!res) co_return res.error();
  co_return Status{};
}

boost::asio::awaitable<Result<TunnelRecord>> CreateTunnelForSubdomain(Db& db, std::string token,
                                                                      std::string subdomain,
                                                                      std::string email) {
  // Built here and returned as is, not read back; fields the insert leaves NULL are not set on the
  // record.
  TunnelRecord t;
  t.id = newUUID();
  t.code = genCode();
  t.created_at = nowUTC();
  t.updated_at = t.created_at;
  // Formatted before subdomain is moved into name; swapping these lines would format a moved-from
  // string.
  t.description = fmt::format("subdomain:{} user:{}", subdomain, email);
  t.name = std::move(subdomain);
  // The caller's token becomes the tunnel's auth_token, which is UNIQUE in the tunnel table, so a
  // second tunnel with the same token fails the insert.
  t.auth_token = std::move(token);
  t.status = "offline";
  t.subdomain_only = true;
  auto res = co_await exec(db, kInsertSubdomainTunnel,
                           params(t.id, t.name, t.code, t.auth_token, t.description, t.created_at));
  if (!res) co_return res.error();
  co_return t;
}

}  // namespace rovel::db
