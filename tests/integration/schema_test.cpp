/*
 * Integration tests for the database layer against a live PostgreSQL: the exact tables, columns,
 * defaults, indexes and cascade a fresh InitDB creates, repeat starts and migrations that leave
 * existing data alone, the cached server config, and how InitDB fails on a closed port, a silent
 * listener or a malformed connection string. Each table's shape is read from information_schema as
 * one aggregated string, so any added, dropped, reordered or retyped column shows up as a single
 * diff. The TEST_F cases get url_, db_, query, sql and run from DbTest. The TEST cases build their
 * own database with createDatabase and drive InitDB through runSync.
 */
#include "db/schema.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "db/config_store.hpp"
#include "support/db_fixture.hpp"

namespace rovel::test {
namespace {

using namespace rovel::db;

// Every column as "name type nullable default", in declaration order.
std::string columnsOf(const std::string& url, const std::string& table) {
  // string_agg joins the columns in ordinal_position order, and a missing default shows as "-":
  // "local_port integer YES -" is nullable with no default. The table name is pasted into the SQL,
  // so only fixed names are passed.
  return querySQL(url,
                  "SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable || ' ' "
                  "|| coalesce(column_default, '-'), ', ' ORDER BY ordinal_position) "
                  "FROM information_schema.columns WHERE table_schema = 'public' AND "
                  "table_name = '" +
                      table + "'");
}

struct TableShape {
  const char* table;
  const char* columns;
};

// Expected shape of each table, listed in the same order as kTableNames; the test pairs the two
// lists one for one.
const TableShape kShapes[] = {
    {"server_config",
     "id text NO -, domain text NO 'rovel.example:6639'::text, updated_at text NO -"},
    {"tunnel",
     "id text NO -, name text NO -, code text NO -, local_port integer YES -, local_host text "
     "YES -, auth_token text NO -, client_id text YES -, status text NO 'offline'::text, "
     "public_url text YES -, p2p_info text YES -, description text YES -, total_bytes_in "
     "integer NO 0, total_bytes_out integer NO 0, total_connections integer NO 0, expires_at "
     "text YES -, subdomain_only integer NO 0, created_at text NO -, updated_at text NO -"},
    {"tunnel_tcp_port",
     "id text NO -, tunnel_code text NO -, local_port integer NO -, public_port integer NO -, "
     "name text NO ''::text, created_at text NO -"},
    {"tunnel_log",
     "id text NO -, tunnel_id text NO -, action text NO -, message text NO -, ip text YES -, "
     "bytes_in integer YES 0, bytes_out integer YES 0, created_at text NO -"},
    {"tunnel_subdomain",
     "id text NO -, tunnel_code text NO -, subdomain text NO -, local_port integer NO -, "
     "created_at text NO -"},
    {"user_subdomain",
     "id text NO -, user_email text NO -, subdomain text NO -, domain_base text NO "
     "'t.rovel.example'::text, token text NO -, status text NO 'active'::text, local_port "
     "integer YES 0, tunnel_code text YES -, created_at text NO -, updated_at text NO -"},
    {"ssl_config",
     "id text NO -, domain text NO -, ali_key text NO ''::text, ali_secret text NO ''::text, "
     "cert_path text NO ''::text, key_path text NO ''::text, not_before text YES -, not_after "
     "text YES -, last_renew text YES -, renew_log text YES ''::text, updated_at text NO -"},
    {"oauth_config",
     "id text NO -, provider text NO 'google'::text, client_id text NO ''::text, client_secret "
     "text NO ''::text, redirect_uri text NO ''::text, updated_at text NO -"},
    {"user_account",
     "id text NO -, username text NO ''::text, email text NO -, password_hash text NO ''::text, "
     "email_verified integer NO 0, auth_type text NO 'email'::text, created_at text NO -, "
     "updated_at text NO -, last_login_at text YES -"},
    {"subdomain_report",
     "id text NO -, reporter_ip text NO ''::text, subdomain text NO -, domain_base text NO "
     "'t.rovel.example'::text, reason text NO ''::text, status text NO 'pending'::text, "
     "created_at text NO -"},
    {"user_blacklist",
     "id text NO -, email text NO -, reason text NO ''::text, created_at text NO -"},
    {"user_session",
     "token text NO -, email text NO -, created_at double precision NO -, is_admin integer NO "
     "0"},
    {"user_agent_token",
     "id text NO -, user_email text NO -, name text NO ''::text, token text NO -, token_prefix "
     "text NO ''::text, scopes text NO '*'::text, last_used_at text YES -, expires_at text YES "
     "-, created_at text NO -, revoked_at text YES -"},
};

TEST_F(DbTest, FreshDatabaseGetsEveryTableColumnAndDefault) {
  // Both lists must have the same length and the same order, or the pairing below would compare
  // the wrong tables.
  ASSERT_EQ(std::size(kShapes), std::size(kTableNames));
  for (std::size_t i = 0; i < std::size(kShapes); ++i) {
    EXPECT_STREQ(kShapes[i].table, kTableNames[i]);
    EXPECT_EQ(columnsOf(url_, kShapes[i].table), kShapes[i].columns) << kShapes[i].table;
  }
  // Thirteen public tables means the schema creates nothing beyond those in kTableNames.
  EXPECT_EQ(query("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"),
            "13");
}

TEST_F(DbTest, FreshDatabaseGetsKeysIndexesAndCascade) {
  // Every index with its columns, so a missing or extra unique constraint shows.
  auto indexes = query(
      "SELECT string_agg(regexp_replace(indexdef, '^CREATE (UNIQUE )?INDEX \\S+ ON public\\.', "
      "'\\1'), '; ' ORDER BY indexdef) FROM pg_indexes WHERE schemaname = 'public' AND "
      "tablename IN ('tunnel', 'tunnel_tcp_port', 'user_subdomain', 'user_agent_token')");
  EXPECT_EQ(indexes,
            "user_agent_token USING btree (token_prefix); user_agent_token USING btree "
            "(user_email); UNIQUE tunnel USING btree (auth_token); UNIQUE tunnel USING btree "
            "(code); UNIQUE tunnel USING btree (id); UNIQUE tunnel_tcp_port USING btree (id); "
            "UNIQUE tunnel_tcp_port USING btree (public_port); UNIQUE tunnel_tcp_port USING "
            "btree (tunnel_code, local_port); UNIQUE user_agent_token USING btree (id); UNIQUE "
            "user_agent_token USING btree (token); UNIQUE user_subdomain USING btree (id); "
            "UNIQUE user_subdomain USING btree (subdomain, domain_base)");
  // The two non-unique indexes are also checked by name.
  EXPECT_EQ(query("SELECT count(*) FROM pg_indexes WHERE indexname IN "
                  "('idx_user_agent_token_user', 'idx_user_agent_token_prefix')"),
            "2");
  // A confdeltype of "c" is ON DELETE CASCADE, so deleting a tunnel row deletes its tunnel_log
  // rows.
  EXPECT_EQ(query("SELECT confdeltype FROM pg_constraint WHERE conrelid = 'tunnel_log'::regclass "
                  "AND contype = 'f' AND confrelid = 'tunnel'::regclass"),
            "c");
}

TEST(SchemaStartTest, DefaultRowIsSeededAndSecondStartChangesNothing) {
  // Runs on its own database rather than DbTest's, so that InitDB can be called twice on it.
  auto url_ = createDatabase();
  auto query = [&](const std::string& q) { return querySQL(url_, q); };
  auto sql = [&](const std::string& q) { execSQL(url_, q); };
  auto first = runSync(InitDB(url_));
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(runSync(GetConfig(**first))->domain, "rovel.example:6639");
  EXPECT_EQ(query("SELECT domain FROM server_config WHERE id = 'default'"), "rovel.example:6639");
  // Changes made between the two starts; the second InitDB and the migrations must keep all of
  // them.
  sql("UPDATE server_config SET domain = 'kept.example' WHERE id = 'default'");
  sql("INSERT INTO tunnel (id, name, code, auth_token, created_at, updated_at) "
      "VALUES ('t1', 'n', 'ABCDEFGH', 'rov_x', 'now', 'now')");
  std::string before = columnsOf(url_, "tunnel");

  auto again = runSync(InitDB(url_));
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_TRUE(runSync(MigrateSubdomainDomainBase(**again)).ok());
  EXPECT_TRUE(runSync(MigrateUserAccountTable(**again)).ok());
  // The migration runs twice in a row to show that a repeat is harmless.
  EXPECT_TRUE(runSync(MigrateUserAccountTable(**again)).ok());
  EXPECT_EQ(query("SELECT domain FROM server_config WHERE id = 'default'"), "kept.example");
  EXPECT_EQ(query("SELECT count(*) FROM tunnel"), "1");
  // An identical column list shows the second start added and altered nothing in tunnel.
  EXPECT_EQ(columnsOf(url_, "tunnel"), before);
}

TEST_F(DbTest, ConfigIsReadCachedAndReplaced) {
  // Rows with other ids share the table; GetConfig reads only the "default" row.
  sql("INSERT INTO server_config (id, domain, updated_at) VALUES "
      "('google_login_enabled', '1', 'x'), ('quillpost_token', 'tok', 'x')");
  sql("UPDATE server_config SET domain = 'start.example' WHERE id = 'default'");
  auto first = run(GetConfig(*db_));
  EXPECT_EQ(first->id, "default");
  EXPECT_EQ(first->domain, "start.example");

  // Cached: a change behind the store's back is not seen...
  sql("UPDATE server_config SET domain = 'behind.example' WHERE id = 'default'");
  EXPECT_EQ(run(GetConfig(*db_))->domain, "start.example");
  // ...but the store's own write drops the cached record at once.
  auto set = run(SetConfig(*db_, "new.example:443"));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(*set, "new.example:443");
  EXPECT_EQ(run(GetConfig(*db_))->domain, "new.example:443");
}

TEST_F(DbTest, MissingConfigRowFallsBackWithoutCaching) {
  // With no default row, GetConfig returns the built-in domain without caching it, so a row
  // inserted later is read at once.
  sql("DELETE FROM server_config WHERE id = 'default'");
  EXPECT_EQ(run(GetConfig(*db_))->domain, "rovel.example:6639");
  EXPECT_TRUE(run(SetConfig(*db_, "ignored.example")).ok());  // no row: changes nothing
  sql("INSERT INTO server_config (id, domain, updated_at) VALUES ('default', 'back.example', 'x')");
  EXPECT_EQ(run(GetConfig(*db_))->domain, "back.example");
}

TEST(SchemaMigrationTest, OldAccountTableGainsColumnsAndVipTier) {
  auto url = createDatabase();
  // An old shape: user_account has is_vip but no tier, auth_type, email_verified or last_login_at,
  // and user_subdomain has no domain_base.
  execSQL(url,
          "CREATE TABLE user_account (id TEXT PRIMARY KEY, username TEXT NOT NULL DEFAULT '', "
          "email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL DEFAULT '', created_at TEXT "
          "NOT NULL, updated_at TEXT NOT NULL, is_vip INTEGER NOT NULL DEFAULT 0);"
          "INSERT INTO user_account (id, email, created_at, updated_at, is_vip) VALUES "
          "('a', 'a@x', 't', 't', 1), ('b', 'b@x', 't', 't', 0), ('c', 'c@x', 't', 't', 1);"
          "CREATE TABLE user_subdomain (id TEXT PRIMARY KEY, user_email TEXT NOT NULL, subdomain "
          "TEXT NOT NULL UNIQUE, token TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active', "
          "local_port INTEGER DEFAULT 0, tunnel_code TEXT, created_at TEXT NOT NULL, updated_at "
          "TEXT NOT NULL);"
          "INSERT INTO user_subdomain (id, user_email, subdomain, token, created_at, updated_at) "
          "VALUES ('s', 'a@x', 'old', 'rov_t', 't', 't')");
  auto opened = runSync(InitDB(url));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto& db = **opened;
  ASSERT_TRUE(runSync(MigrateSubdomainDomainBase(db)).ok());
  ASSERT_TRUE(runSync(MigrateUserAccountTable(db)).ok());

  // The migration fills the new domain_base with its default.
  EXPECT_EQ(querySQL(url, "SELECT domain_base FROM user_subdomain WHERE id = 's'"),
            "t.rovel.example");
  // tier is derived from is_vip: 1 gives vip and 0 gives normal.
  EXPECT_EQ(querySQL(url,
                     "SELECT string_agg(id || '=' || tier, ',' ORDER BY id) FROM "
                     "user_account"),
            "a=vip,b=normal,c=vip");
  // The added columns take their defaults: auth_type "email", email_verified 0, and a NULL
  // last_login_at shown as "-".
  EXPECT_EQ(querySQL(url,
                     "SELECT auth_type || email_verified || coalesce(last_login_at, '-') "
                     "FROM user_account WHERE id = 'b'"),
            "email0-");

  // Once tier exists it is never derived again.
  execSQL(url, "UPDATE user_account SET tier = 'normal' WHERE id = 'a'");
  ASSERT_TRUE(runSync(MigrateUserAccountTable(db)).ok());
  EXPECT_EQ(querySQL(url, "SELECT tier FROM user_account WHERE id = 'a'"), "normal");
}

TEST(SchemaMigrationTest, FreshAccountTableGetsVipAndTierLast) {
  auto url = createDatabase();
  auto opened = runSync(InitDB(url));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ASSERT_TRUE(runSync(MigrateUserAccountTable(**opened)).ok());
  // On a fresh table the migration appends is_vip and then tier after last_login_at; find("last_")
  // cuts the list at that column.
  EXPECT_EQ(columnsOf(url, "user_account").substr(columnsOf(url, "user_account").find("last_")),
            "last_login_at text YES -, is_vip integer NO 0, tier text NO 'normal'::text");
}

// A loopback port with nothing listening, and one whose listener never answers.
struct Socket {
  // Owns one IPv4 TCP socket and closes it on destruction.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ~Socket() { ::close(fd); }
  int bindLoopback() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
};

std::string urlForPort(int port) {
  // A password-less URL to database x with TLS turned off.
  return "postgres://postgres@127.0.0.1:" + std::to_string(port) + "/x?sslmode=disable";
}

TEST(InitDBFailureTest, ClosedPortFailsThePing) {
  int port;
  {
    Socket s;
    port = s.bindLoopback();
  }
  auto r = runSync(InitDB(urlForPort(port)));
  ASSERT_FALSE(r.ok());
  // rfind with a start of 0 returning 0 means the message begins with "ping db: ".
  EXPECT_EQ(r.error().message.rfind("ping db: ", 0), 0u) << r.error().message;
}

TEST(InitDBFailureTest, SilentServerFailsThePingWithinFiveSeconds) {
  Socket s;
  int port = s.bindLoopback();
  // With listen, connections are accepted by the kernel, yet no startup reply ever comes, so only
  // the ping timeout can end the wait.
  ASSERT_EQ(::listen(s.fd, 4), 0);  // connections complete but nothing ever answers
  auto start = std::chrono::steady_clock::now();
  auto r = runSync(InitDB(urlForPort(port)));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // The window of 4.5 to 7 seconds brackets a five-second ping timeout with room for scheduling.
  EXPECT_EQ(r.error().message, "ping db: timeout expired");
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::milliseconds(7000));
}

TEST(InitDBFailureTest, MalformedConnectionStringFailsToOpen) {
  // A key/value connection string with an unknown option fails at open, before any connection is
  // tried, and the error names the option.
  auto r = runSync(InitDB("host=127.0.0.1 no_such_option=1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("open db: ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("no_such_option"), std::string::npos);
}

}  // namespace
}  // namespace rovel::test
