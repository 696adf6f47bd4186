/*
 * Creates and upgrades the PostgreSQL tables. InitDB opens the pool, pings it, runs one script of
 * statements that are harmless when repeated, and seeds the default server_config row. The Migrate
 * functions bring older databases to the same shape, each added column guarded by an
 * information_schema lookup so a second run changes nothing. All statements go through exec or
 * execScript, so each await runs on the pool's workers and resumes on the caller's executor.
 */
#include "db/schema.hpp"

#include <fmt/format.h>

#include "core/build_info.hpp"

namespace rovel::db {

// Listed in the order the script creates them, with user_account at the place where {2} is
// substituted.
const char* const kTableNames[13] = {
    "server_config",  "tunnel",       "tunnel_tcp_port", "tunnel_log",   "tunnel_subdomain",
    "user_subdomain", "ssl_config",   "oauth_config",    "user_account", "subdomain_report",
    "user_blacklist", "user_session", "user_agent_token"};

namespace {

// The account table as first created; tier and is_vip come from MigrateUserAccountTable so
// that old and new databases reach the same shape by the same steps.
constexpr const char* kCreateUserAccount = R"(CREATE TABLE IF NOT EXISTS user_account (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL DEFAULT '',
  email_verified INTEGER NOT NULL DEFAULT 0,
  auth_type TEXT NOT NULL DEFAULT 'email',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_login_at TEXT
);)";

// {0}: the default public address; {1}: the default subdomain base; {2}: user_account.
constexpr const char* kSchemaTemplate = R"(
CREATE TABLE IF NOT EXISTS server_config (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL DEFAULT '{0}',
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tunnel (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  code TEXT NOT NULL UNIQUE,
  local_port INTEGER,
  local_host TEXT,
  auth_token TEXT NOT NULL UNIQUE,
  client_id TEXT,
  status TEXT NOT NULL DEFAULT 'offline',
  public_url TEXT,
  p2p_info TEXT,
  description TEXT,
  total_bytes_in INTEGER NOT NULL DEFAULT 0,
  total_bytes_out INTEGER NOT NULL DEFAULT 0,
  total_connections INTEGER NOT NULL DEFAULT 0,
  expires_at TEXT,
  subdomain_only INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tunnel_tcp_port (
  id TEXT PRIMARY KEY,
  tunnel_code TEXT NOT NULL,
  local_port INTEGER NOT NULL,
  public_port INTEGER NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  UNIQUE (tunnel_code, local_port)
);
CREATE TABLE IF NOT EXISTS tunnel_log (
  id TEXT PRIMARY KEY,
  tunnel_id TEXT NOT NULL REFERENCES tunnel(id) ON DELETE CASCADE,
  action TEXT NOT NULL,
  message TEXT NOT NULL,
  ip TEXT,
  bytes_in INTEGER DEFAULT 0,
  bytes_out INTEGER DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tunnel_subdomain (
  id TEXT PRIMARY KEY,
  tunnel_code TEXT NOT NULL UNIQUE,
  subdomain TEXT NOT NULL UNIQUE,
  local_port INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS user_subdomain (
  id TEXT PRIMARY KEY,
  user_email TEXT NOT NULL,
  subdomain TEXT NOT NULL,
  domain_base TEXT NOT NULL DEFAULT '{1}',
  token TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  local_port INTEGER DEFAULT 0,
  tunnel_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (subdomain, domain_base)
);
CREATE TABLE IF NOT EXISTS ssl_config (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL,
  ali_key TEXT NOT NULL DEFAULT '',
  ali_secret TEXT NOT NULL DEFAULT '',
  cert_path TEXT NOT NULL DEFAULT '',
  key_path TEXT NOT NULL DEFAULT '',
  not_before TEXT,
  not_after TEXT,
  last_renew TEXT,
  renew_log TEXT DEFAULT '',
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS oauth_config (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL DEFAULT 'google',
  client_id TEXT NOT NULL DEFAULT '',
  client_secret TEXT NOT NULL DEFAULT '',
  redirect_uri TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
{2}
CREATE TABLE IF NOT EXISTS subdomain_report (
  id TEXT PRIMARY KEY,
  reporter_ip TEXT NOT NULL DEFAULT '',
  subdomain TEXT NOT NULL,
  domain_base TEXT NOT NULL DEFAULT '{1}',
  reason TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS user_blacklist (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  reason TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS user_session (
  token TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  created_at DOUBLE PRECISION NOT NULL,
  is_admin INTEGER NOT NULL DEFAULT 0
);
ALTER TABLE user_session ADD COLUMN IF NOT EXISTS is_admin INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS user_agent_token (
  id TEXT PRIMARY KEY,
  user_email TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  token TEXT NOT NULL UNIQUE,
  token_prefix TEXT NOT NULL DEFAULT '',
  scopes TEXT NOT NULL DEFAULT '*',
  last_used_at TEXT,
  expires_at TEXT,
  created_at TEXT NOT NULL,
  revoked_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_user_agent_token_user ON user_agent_token(user_email);
CREATE INDEX IF NOT EXISTS idx_user_agent_token_prefix ON user_agent_token(token_prefix);
)";

constexpr const char* kSeedDefaultConfig =
    "INSERT INTO server_config (id, domain, updated_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (id) DO NOTHING";

constexpr const char* kColumnExists =
    "SELECT EXISTS (SELECT 1 FROM information_schema.columns "
    "WHERE table_name = $1 AND column_name = $2)";

// Run only in the same migration that adds tier, right after the column appears with its 'normal'
// default.
constexpr const char* kBackfillVipTier = "UPDATE user_account SET tier = 'vip' WHERE is_vip = 1";

std::string schemaScript() {
  // The template is a pointer, not a literal, so fmt::runtime parses it at run time; any brace the
  // SQL needed as text would have to be doubled, and a stray one throws fmt::format_error.
  return fmt::format(fmt::runtime(kSchemaTemplate), kDefaultPublicAddress, kDefaultSubdomainBase,
                     kCreateUserAccount);
}

boost::asio::awaitable<Result<bool>> columnExists(Db& db, std::string table, std::string column) {
  auto res = co_await exec(db, kColumnExists, params(std::move(table), std::move(column)));
  if (!res) co_return res.error();
  // PostgreSQL sends a boolean in text form as "t" or "f"; EXISTS always gives one row, and the
  // rows() check only guards the read.
  co_return res->rows() > 0 && res->text(0, 0) == "t";
}

// Adds `column` to `table` with `definition` unless it is there already.
boost::asio::awaitable<Status> addColumnIfMissing(Db& db, std::string table, std::string column,
                                                  std::string definition) {
  auto exists = co_await columnExists(db, table, column);
  // A failed lookup is returned as it is and the ALTER is not attempted.
  if (!exists) co_return exists.error();
  if (*exists) co_return Status{};
  // DDL takes no parameters; the names and definitions here are our own constants.
  auto sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition);
  auto res = co_await exec(db, sql.c_str(), {});
  if (!res) co_return res.error();
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<Db>>> InitDB(std::string conninfo) {
  // Only parses the connection string; the first real connection is made by ping below.
  auto opened = Db::open(conninfo);
  if (!opened) co_return opened.error().wrap("open db");
  std::unique_ptr<Db> db = std::move(*opened);

  // A database that does not answer within five seconds ends InitDB before any schema statement
  // runs.
  auto alive = co_await ping(*db, std::chrono::seconds(5));
  if (!alive) co_return alive.error().wrap("ping db");

  // The whole schema goes as one multi-statement script without parameters, which is why the
  // defaults are formatted into its text.
  auto schema = co_await execScript(*db, schemaScript());
  if (!schema) co_return schema.error().wrap("exec schema");

  // Seeded once; an existing row (or a failure here) leaves the address as it is.
  auto seeded =
      co_await exec(*db, kSeedDefaultConfig,
                    params(std::string("default"), std::string(kDefaultPublicAddress), nowUTC()));
  (void)seeded;
  // The Db reaches the caller only after the schema is in place.
  co_return std::move(db);
}

boost::asio::awaitable<Status> MigrateSubdomainDomainBase(Db& db) {
  // The default is formatted into the definition because DDL takes no bound parameters; PostgreSQL
  // fills rows that existed before with this base.
  co_return co_await addColumnIfMissing(
      db, "user_subdomain", "domain_base",
      fmt::format("TEXT NOT NULL DEFAULT '{}'", kDefaultSubdomainBase));
}

boost::asio::awaitable<Status> MigrateUserAccountTable(Db& db) {
  // The table must exist before its columns can be checked or added; where it already exists this
  // does nothing.
  auto created = co_await exec(db, kCreateUserAccount, {});
  if (!created) co_return created.error().wrap("create user_account table");

  struct Column {
    const char* name;
    const char* definition;
  };
  // Each entry is added only when absent, in this order; a NOT NULL column with a default fills
  // existing rows with it, so old accounts read as unverified, email-based and not VIP.
  static constexpr Column kAdded[] = {
      {"last_login_at", "TEXT"},
      {"email_verified", "INTEGER NOT NULL DEFAULT 0"},
      {"auth_type", "TEXT NOT NULL DEFAULT 'email'"},
      {"is_vip", "INTEGER NOT NULL DEFAULT 0"},
  };
  for (const auto& c : kAdded) {
    auto added = co_await addColumnIfMissing(db, "user_account", c.name, c.definition);
    // The first failure stops the loop; columns already added stay, and a rerun skips them.
    if (!added) co_return added;
  }

  // tier arrives together with its back-fill from is_vip; once present it is never re-derived.
  auto hasTier = co_await columnExists(db, "user_account", "tier");
  if (!hasTier) co_return hasTier.error();
  if (*hasTier) co_return Status{};
  // Added with default 'normal' so every existing row has a value before the back-fill raises VIP
  // accounts.
  auto added = co_await exec(
      db, "ALTER TABLE user_account ADD COLUMN tier TEXT NOT NULL DEFAULT 'normal'", {});
  if (!added) co_return added.error();
  // Example: an account with is_vip = 1 ends with tier 'vip', one with 0 keeps 'normal'.
  auto filled = co_await exec(db, kBackfillVipTier, {});
  if (!filled) co_return filled.error();
  co_return Status{};
}

}  // namespace rovel::db
