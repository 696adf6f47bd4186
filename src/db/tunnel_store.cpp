/*
 * Implements the tunnel store over PostgreSQL through the Db helpers: fixed statements with
 * $-numbered parameters, and tunnel rows turned into TunnelRecord by tunnelFromRow. Single-tunnel
 * reads by code, auth token or client id go through the shared cache, where a missing row is
 * cached as a null pointer; the status, P2P, reset and mark-offline writes then drop the affected
 * entries so the next read reaches the table. Both creation paths build an offline record with a
 * fresh id and code, insert it, and hand back that same record. Log writes append and then prune
 * to the newest kTunnelLogKeep rows per tunnel.
 */
#include "db/tunnel_store.hpp"

#include <algorithm>
#include <cctype>

#include "db/ids.hpp"
#include "db/row_convert.hpp"
#include "util/ascii.hpp"

namespace rovel::db {
namespace {

// All four tunnel SELECTs share this exact column list and order, so the one converter
// tunnelFromRow can read any of them; change them together.
constexpr const char* kSelectAllTunnels =
    "SELECT id, name, code, local_port, local_host, auth_token, client_id, status, public_url, "
    "p2p_info, description, total_bytes_in, total_bytes_out, total_connections, expires_at, "
    "subdomain_only, created_at, updated_at FROM tunnel ORDER BY created_at DESC";
constexpr const char* kSelectTunnelByCode =
    "SELECT id, name, code, local_port, local_host, auth_token, client_id, status, public_url, "
    "p2p_info, description, total_bytes_in, total_bytes_out, total_connections, expires_at, "
    "subdomain_only, created_at, updated_at FROM tunnel WHERE code = $1";
constexpr const char* kSelectTunnelByToken =
    "SELECT id, name, code, local_port, local_host, auth_token, client_id, status, public_url, "
    "p2p_info, description, total_bytes_in, total_bytes_out, total_connections, expires_at, "
    "subdomain_only, created_at, updated_at FROM tunnel WHERE auth_token = $1";
// Several rows can carry the same client id; the newest by created_at is the one returned.
constexpr const char* kSelectTunnelByClientID =
    "SELECT id, name, code, local_port, local_host, auth_token, client_id, status, public_url, "
    "p2p_info, description, total_bytes_in, total_bytes_out, total_connections, expires_at, "
    "subdomain_only, created_at, updated_at FROM tunnel WHERE client_id = $1 "
    "ORDER BY created_at DESC LIMIT 1";
// Only eight values are bound: $8 fills both created_at and updated_at, and the client-side
// fields, URL and P2P data start NULL with counters at 0 and subdomain_only 0, matching what
// newOfflineTunnel leaves in the record that insertTunnel returns.
constexpr const char* kInsertTunnel =
    "INSERT INTO tunnel (id, name, code, local_port, local_host, auth_token, client_id, status, "
    "public_url, p2p_info, description, total_bytes_in, total_bytes_out, total_connections, "
    "expires_at, subdomain_only, created_at, updated_at) "
    "VALUES ($1, $2, $3, NULL, NULL, $4, $5, 'offline', NULL, NULL, $6, 0, 0, 0, $7, 0, $8, $8)";
// Reuses the client's existing row in place: id, name, description and created_at stay, while code
// and token are replaced, the connection fields cleared, counters zeroed and the expiry restarted.
// Every row with that client id gets the same new values.
constexpr const char* kResetTunnelForClient =
    "UPDATE tunnel SET code = $1, auth_token = $2, status = 'offline', local_port = NULL, "
    "local_host = NULL, public_url = NULL, p2p_info = NULL, total_bytes_in = 0, "
    "total_bytes_out = 0, total_connections = 0, expires_at = $3, updated_at = $4 "
    "WHERE client_id = $5";
constexpr const char* kDeleteTunnel = "DELETE FROM tunnel WHERE id = $1";
// Rows already offline are skipped, so their updated_at keeps the time of their last change.
constexpr const char* kMarkAllTunnelsOffline =
    "UPDATE tunnel SET status = 'offline', updated_at = $1 WHERE status <> 'offline'";
constexpr const char* kUpdateTunnelStatus =
    "UPDATE tunnel SET status = $1, updated_at = $2 WHERE code = $3";
constexpr const char* kUpdateTunnelClientInfo =
    "UPDATE tunnel SET local_port = $1, local_host = $2, updated_at = $3 WHERE code = $4";
constexpr const char* kUpdateTunnelP2PInfoAndURL =
    "UPDATE tunnel SET p2p_info = $1, public_url = $2, updated_at = $3 WHERE code = $4";
constexpr const char* kUpdateTunnelP2PInfo =
    "UPDATE tunnel SET p2p_info = $1, updated_at = $2 WHERE code = $3";
// The totals are 32-bit columns: they stop at the maximum rather than failing the update
// (and losing the other two counts with it).
constexpr const char* kAddTunnelTraffic =
    "UPDATE tunnel SET "
    "total_bytes_in = LEAST(total_bytes_in::bigint + $1::bigint, 2147483647), "
    "total_bytes_out = LEAST(total_bytes_out::bigint + $2::bigint, 2147483647), "
    "total_connections = LEAST(total_connections::bigint + $3::bigint, 2147483647), "
    "updated_at = $4 WHERE code = $5";
constexpr const char* kResetTunnelTraffic =
    "UPDATE tunnel SET total_bytes_in = 0, total_bytes_out = 0, total_connections = 0, "
    "updated_at = $1 WHERE code = $2";
constexpr const char* kInsertTunnelLog =
    "INSERT INTO tunnel_log (id, tunnel_id, action, message, ip, bytes_in, bytes_out, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
// $1 appears twice, once in the subquery. Keeps the newest $2 rows of one tunnel by created_at;
// with a limit of 100 and 101 rows, the single oldest row is deleted.
constexpr const char* kPruneTunnelLog =
    "DELETE FROM tunnel_log WHERE tunnel_id = $1 AND id NOT IN "
    "(SELECT id FROM tunnel_log WHERE tunnel_id = $1 ORDER BY created_at DESC LIMIT $2)";
constexpr const char* kSelectTunnelLogs =
    "SELECT id, action, message, ip, bytes_in, bytes_out, created_at FROM tunnel_log "
    "WHERE tunnel_id = $1 ORDER BY created_at DESC LIMIT $2";
constexpr const char* kSelectTCPPorts =
    "SELECT local_port, public_port, name FROM tunnel_tcp_port WHERE tunnel_code = $1";
// One mapping per tunnel code and local port: saving the same pair again replaces public port,
// name and created_at, while the first id stays.
constexpr const char* kUpsertTCPPort =
    "INSERT INTO tunnel_tcp_port (id, tunnel_code, local_port, public_port, name, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (tunnel_code, local_port) DO UPDATE SET "
    "public_port = EXCLUDED.public_port, name = EXCLUDED.name, created_at = EXCLUDED.created_at";
// Matches any name starting with the free- prefix that CreateTunnelForClient gives; expiry is not
// consulted and online rows are kept.
constexpr const char* kDeleteOfflineFreeTunnels =
    "DELETE FROM tunnel WHERE name LIKE 'free-%' AND status = 'offline'";

// All three prefixes start with tunnel:, which lets MarkAllTunnelsOffline drop every tunnel entry
// with one invalidation, and the bare client prefix drops all client entries at once.
constexpr const char* kCodeKey = "tunnel:code:";
constexpr const char* kTokenKey = "tunnel:token:";
constexpr const char* kClientKey = "tunnel:client:";

constexpr int64_t kInt32Max = 2147483647;

// A count that can only grow the totals: negatives add nothing, and more than the column can
// hold saturates anyway.
std::string increment(int64_t v) {
  // Worked values: -5 becomes "0", 3000000000 becomes "2147483647", 42 stays "42"; the result is
  // decimal text for a bigint parameter.
  return std::to_string(std::clamp<int64_t>(v, 0, kInt32Max));
}

// Drops the rows of a successful statement, keeping only the error of a failed one.
Status statusOf(const Result<PgResult>& res) {
  if (!res) return res.error();
  return {};
}

// One row looked up through the cache: absence is cached too, errors are not.
boost::asio::awaitable<Result<TunnelPtr>> cachedLookup(Db& db, std::string key, const char* sql,
                                                       std::string value) {
  // A hit returns at once even when the cached pointer is null, so a code or token known to be
  // absent does not reach the table again until the entry expires or is invalidated.
  auto [found, cached] = db.cache().GetAs<TunnelRecord>(key);
  if (found) co_return cached;
  auto res = co_await exec(db, sql, params(std::move(value)));
  if (!res) co_return res.error();
  TunnelPtr rec;
  // Only the first row is read; rec stays null when nothing matched, and that null is what gets
  // cached.
  if (res->rows() > 0) {
    auto t = tunnelFromRow(*res, 0);
    // A row that fails conversion returns before SetTTL, so nothing is cached for the key.
    if (!t) co_return t.error();
    rec = std::make_shared<const TunnelRecord>(std::move(*t));
  }
  db.cache().SetTTL(key, rec, db.cache().defaultTTL());
  co_return rec;
}

// Inserts a new offline tunnel and returns the record as written.
boost::asio::awaitable<Result<TunnelRecord>> insertTunnel(Db& db, TunnelRecord t) {
  // The record returned is the one passed in rather than a re-read row; the fields the statement
  // fixes agree with it because newOfflineTunnel sets the same values.
  auto res = co_await exec(db, kInsertTunnel,
                           params(t.id, t.name, t.code, t.auth_token, t.client_id, t.description,
                                  t.expires_at, t.created_at));
  if (!res) co_return res.error();
  co_return t;
}

TunnelRecord newOfflineTunnel(std::string name, std::string description, std::string token,
                              std::chrono::system_clock::time_point now) {
  // client_id and expires_at stay nullopt here and are written as NULL unless the caller sets
  // them, as CreateTunnelForClient does.
  TunnelRecord t;
  t.id = newUUID();
  t.name = std::move(name);
  t.code = genCode();
  t.auth_token = std::move(token);
  t.status = "offline";
  t.description = std::move(description);
  t.created_at = formatUTC(now);
  t.updated_at = t.created_at;
  return t;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<TunnelRecord>>> ListTunnels(Db& db) {
  co_return co_await selectMany(db, kSelectAllTunnels, {}, tunnelFromRow);
}

boost::asio::awaitable<Result<TunnelPtr>> GetTunnel(Db& db, std::string code) {
  // The code is upper-cased for both the cache key and the query value, so lowercase input finds
  // the row stored with the upper-case code and shares its cache entry.
  auto key = asciiUpper(std::move(code));
  co_return co_await cachedLookup(db, kCodeKey + key, kSelectTunnelByCode, key);
}

boost::asio::awaitable<Result<TunnelPtr>> GetTunnelByToken(Db& db, std::string token) {
  // Tokens are used as given, so the cache key is case-sensitive.
  co_return co_await cachedLookup(db, kTokenKey + token, kSelectTunnelByToken, token);
}

boost::asio::awaitable<Result<TunnelPtr>> GetTunnelByClientID(Db& db, std::string clientID) {
  co_return co_await cachedLookup(db, kClientKey + clientID, kSelectTunnelByClientID, clientID);
}

boost::asio::awaitable<Result<TunnelRecord>> CreateTunnel(Db& db, std::string name,
                                                          std::string description,
                                                          std::string authToken) {
  // An empty token is treated as absent and replaced by a generated one, so the row always gets a
  // token.
  if (authToken.empty()) authToken = genToken();
  co_return co_await insertTunnel(
      db, newOfflineTunnel(std::move(name), std::move(description), std::move(authToken),
                           std::chrono::system_clock::now()));
}

boost::asio::awaitable<Result<TunnelRecord>> CreateTunnelForClient(Db& db, std::string clientID) {
  // The length check guarantees substr(0, 8) takes eight characters; for client id abcdefgh1234
  // the name becomes free-abcdefgh.
  if (clientID.size() < kMinClientIDLength) {
    co_return makeError("client_id must be at least 8 characters");
  }
  auto now = std::chrono::system_clock::now();
  auto t = newOfflineTunnel("free-" + clientID.substr(0, 8), "", genToken(), now);
  t.client_id = clientID;
  // kFreeTunnelSeconds is 86400, so the row expires one day after creation.
  t.expires_at = formatUTC(now + std::chrono::seconds(kFreeTunnelSeconds));
  co_return co_await insertTunnel(db, std::move(t));
}

boost::asio::awaitable<Result<TunnelPtr>> ResetTunnelForClient(Db& db, std::string clientID) {
  auto code = genCode();
  auto token = genToken();
  auto now = std::chrono::system_clock::now();
  auto expires = formatUTC(now + std::chrono::seconds(kFreeTunnelSeconds));

  // The old code is read before the update, since afterwards the row only carries the new one and
  // the old cache entry could no longer be named.
  std::optional<std::string> oldCode;
  auto current = co_await GetTunnelByClientID(db, clientID);
  // A failed or empty lookup leaves oldCode unset; the reset still runs.
  if (current && *current) oldCode = (*current)->code;

  auto res = co_await exec(db, kResetTunnelForClient,
                           params(code, token, expires, formatUTC(now), clientID));
  if (!res) co_return res.error();

  auto& cache = db.cache();
  if (oldCode) cache.InvalidatePrefix(kCodeKey + asciiUpper(*oldCode));
  // The new code may have been looked up and cached as absent before, so its entry is dropped too.
  cache.InvalidatePrefix(kCodeKey + asciiUpper(code));
  cache.InvalidatePrefix(kClientKey + clientID);
  // The re-read fills the cache again; it is null if no row had this client id, since the update
  // then changed nothing.
  co_return co_await GetTunnelByClientID(db, clientID);
}

boost::asio::awaitable<Result<bool>> DeleteTunnel(Db& db, std::string id) {
  auto res = co_await exec(db, kDeleteTunnel, params(std::move(id)));
  if (!res) co_return res.error();
  // False means no row had this id; it is not an error.
  co_return res->affected() > 0;
}

boost::asio::awaitable<Status> MarkAllTunnelsOffline(Db& db) {
  auto res = co_await exec(db, kMarkAllTunnelsOffline, params(nowUTC()));
  if (!res) co_return res.error();
  // Runs only after the update succeeds; the shared tunnel: prefix clears code, token and client
  // entries together.
  db.cache().InvalidatePrefix("tunnel:");
  co_return Status{};
}

boost::asio::awaitable<Status> UpdateTunnelStatus(Db& db, std::string code, std::string status) {
  auto res = co_await exec(db, kUpdateTunnelStatus, params(std::move(status), nowUTC(), code));
  if (!res) co_return res.error();
  // A client id resolves to whichever tunnel it last held; any of them may have changed.
  db.cache().InvalidatePrefix(kCodeKey + asciiUpper(code));
  db.cache().InvalidatePrefix(kClientKey);
  co_return Status{};
}

boost::asio::awaitable<Status> UpdateTunnelClientInfo(Db& db, std::string code, int64_t localPort,
                                                      std::string localHost) {
  co_return statusOf(co_await exec(
      db, kUpdateTunnelClientInfo,
      params(std::to_string(localPort), std::move(localHost), nowUTC(), std::move(code))));
}

boost::asio::awaitable<Status> UpdateTunnelP2PInfo(Db& db, std::string code,
                                                   std::optional<std::string> p2pInfo,
                                                   std::optional<std::string> publicURL) {
  // Without a URL the stored one stays; an empty URL is a URL and is written.
  const char* sql = publicURL ? kUpdateTunnelP2PInfoAndURL : kUpdateTunnelP2PInfo;
  // Parameter order must follow the chosen statement: without a URL the list is p2p, time, code
  // for $1 to $3; with one, the URL sits at $2 and time and code move to $3 and $4.
  std::vector<Param> params{std::move(p2pInfo)};
  if (publicURL) params.push_back(std::move(publicURL));
  params.push_back(nowUTC());
  params.push_back(code);
  auto res = co_await exec(db, sql, std::move(params));
  if (!res) co_return res.error();
  db.cache().InvalidatePrefix(kCodeKey + asciiUpper(code));
  co_return Status{};
}

boost::asio::awaitable<Status> UpdateTunnelTraffic(Db& db, std::string code, int64_t bytesIn,
                                                   int64_t bytesOut, int64_t connections) {
  // Each count is clamped before sending and the sum is capped in SQL: a total of 2147483000 plus
  // 1000 stores 2147483647.
  co_return statusOf(co_await exec(db, kAddTunnelTraffic,
                                   params(increment(bytesIn), increment(bytesOut),
                                          increment(connections), nowUTC(), std::move(code))));
}

boost::asio::awaitable<Status> ResetTunnelTraffic(Db& db, std::string code) {
  co_return statusOf(co_await exec(db, kResetTunnelTraffic, params(nowUTC(), std::move(code))));
}

boost::asio::awaitable<Status> AddLog(Db& db, std::string tunnelID, std::string action,
                                      std::string message, std::string ip, int64_t bytesIn,
                                      int64_t bytesOut) {
  // Only a failed insert is reported; the log row gets its own id and the current time.
  auto res = co_await exec(
      db, kInsertTunnelLog,
      params(newUUID(), tunnelID, std::move(action), std::move(message), std::move(ip),
             std::to_string(bytesIn), std::to_string(bytesOut), nowUTC()));
  if (!res) co_return res.error();
  // Retention is best effort: a failed prune only leaves extra rows until the next one.
  auto pruned = co_await exec(db, kPruneTunnelLog,
                              params(std::move(tunnelID), std::to_string(kTunnelLogKeep)));
  (void)pruned;
  co_return Status{};
}

boost::asio::awaitable<Result<std::vector<TunnelLogEntry>>> GetLogs(Db& db, std::string tunnelID,
                                                                    int limit) {
  // A non-positive limit falls back to the retention size, 100 rows, newest first.
  if (limit <= 0) limit = kTunnelLogKeep;
  auto res =
      co_await exec(db, kSelectTunnelLogs, params(std::move(tunnelID), std::to_string(limit)));
  if (!res) co_return res.error();
  std::vector<TunnelLogEntry> out;
  for (int i = 0; i < res->rows(); ++i) {
    TunnelLogEntry e;
    e.id = res->text(i, 0);
    e.action = res->text(i, 1);
    e.message = res->text(i, 2);
    if (!res->isNull(i, 3)) e.ip = res->text(i, 3);
    // The byte columns may be NULL; they read as 0.
    if (!res->isNull(i, 4)) {
      auto v = res->int64(i, 4);
      // A byte value that does not parse fails the whole read instead of skipping the entry.
      if (!v) co_return v.error();
      e.bytes_in = *v;
    }
    if (!res->isNull(i, 5)) {
      auto v = res->int64(i, 5);
      if (!v) co_return v.error();
      e.bytes_out = *v;
    }
    e.created_at = res->text(i, 6);
    out.push_back(std::move(e));
  }
  co_return out;
}

boost::asio::awaitable<Result<std::vector<TCPPortMapping>>> GetTCPPorts(Db& db, std::string code) {
  auto res = co_await exec(db, kSelectTCPPorts, params(std::move(code)));
  if (!res) co_return res.error();
  std::vector<TCPPortMapping> out;
  for (int i = 0; i < res->rows(); ++i) {
    // A port that fails to parse as an integer fails the whole list.
    auto local = res->int64(i, 0);
    if (!local) co_return local.error();
    auto pub = res->int64(i, 1);
    if (!pub) co_return pub.error();
    out.push_back(TCPPortMapping{*local, *pub, res->text(i, 2)});
  }
  co_return out;
}

boost::asio::awaitable<Status> SaveTCPPort(Db& db, std::string code, int64_t localPort,
                                           int64_t publicPort, std::string name) {
  // newUUID only takes effect on the first insert of a pair; a repeat save keeps the existing id.
  co_return statusOf(co_await exec(db, kUpsertTCPPort,
                                   params(newUUID(), std::move(code), std::to_string(localPort),
                                          std::to_string(publicPort), std::move(name), nowUTC())));
}

boost::asio::awaitable<Result<int64_t>> CleanOfflineFreeTunnels(Db& db) {
  auto res = co_await exec(db, kDeleteOfflineFreeTunnels, {});
  if (!res) co_return res.error();
  co_return res->affected();
}

}  // namespace rovel::db
