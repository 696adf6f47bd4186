/*
 * Reads and updates the single server_config row whose id is "default", keeping the record in the
 * shared cache under one key. GetConfig tries the cache, then the database, then a built-in
 * fallback. SetConfig writes first and only then drops the cache entry, so the next read reloads
 * it.
 */
#include "db/config_store.hpp"

#include "core/build_info.hpp"

namespace rovel::db {
namespace {

constexpr const char* kConfigCacheKey = "config:server";

constexpr const char* kSelectDefaultConfig =
    "SELECT id, domain, updated_at FROM server_config WHERE id = $1";
constexpr const char* kUpdateDefaultConfig =
    "UPDATE server_config SET domain = $1, updated_at = $2 WHERE id = $3";

std::shared_ptr<const ServerConfigRecord> builtInConfig() {
  return std::make_shared<const ServerConfigRecord>(
      ServerConfigRecord{"default", std::string(kDefaultPublicAddress), nowUTC()});
}

std::shared_ptr<const ServerConfigRecord> configFromRow(const PgResult& res) {
  return std::make_shared<const ServerConfigRecord>(
      ServerConfigRecord{res.text(0, 0), res.text(0, 1), res.text(0, 2)});
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<const ServerConfigRecord>> GetConfig(Db& db) {
  auto hit = db.cache().GetAs<ServerConfigRecord>(kConfigCacheKey);
  // A cached null (cached absence) is not served here; it falls through to a fresh query.
  if (hit.first && hit.second) co_return hit.second;

  auto res = co_await exec(db, kSelectDefaultConfig, params("default"));
  if (!res || res->rows() == 0) {
    // While the database cannot answer, the built-in address stands in; it is not cached so
    // the stored one returns as soon as the database does.
    co_return builtInConfig();
  }
  auto rec = configFromRow(*res);
  db.cache().SetTTL(kConfigCacheKey, rec, db.cache().defaultTTL());
  co_return rec;
}

boost::asio::awaitable<Result<std::string>> SetConfig(Db& db, std::string domain) {
  auto res = co_await exec(db, kUpdateDefaultConfig, params(domain, nowUTC(), "default"));
  if (!res) co_return res.error();
  // The entry is dropped only after a successful update, so a failed write leaves the old cached
  // record in place.
  db.cache().Invalidate(kConfigCacheKey);
  co_return domain;
}

}  // namespace rovel::db
