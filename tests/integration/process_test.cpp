// The real rovel-server process: start-up, banner, schema, signals and exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/pg.hpp"
#include "support/process.hpp"

namespace rovel::test {
namespace {

using namespace std::chrono_literals;

// Each member calls freePort() when a Ports object is built, so each object holds its own two
// ports.
struct Ports {
  int server = freePort();
  int subdomain = freePort();
};

std::map<std::string, std::optional<std::string>> serverEnv(const std::string& dbURL,
                                                            const Ports& p) {
  // TZ is fixed to UTC so that the log time stamps do not depend on the host.
  return {{"DATABASE_URL", dbURL},
          {"SERVER_PORT", std::to_string(p.server)},
          {"SUBDOMAIN_PORT", std::to_string(p.subdomain)},
          {"SUBDOMAIN_BASE", std::nullopt},
          {"TZ", "UTC"}};
}

// The lines expected right after the " [tunnel] " prefix line.
const char* kBannerTail =
    "╔══════════════════════════════════════════════════╗\n"
    "║          RoVel Server v4.9.36                 ║\n"
    "╠══════════════════════════════════════════════════╣\n"
    "║  Domain: rovel.example                         ║\n";

TEST(ServerProcess, StartsServesAndShutsDownOnSigterm) {
  auto db = createDatabase();
  // Rows a previous process left behind: an online named tunnel and an online free tunnel.
  execSQL(db,
          "CREATE TABLE IF NOT EXISTS tunnel (id TEXT PRIMARY KEY, name TEXT NOT NULL, code TEXT "
          "NOT NULL UNIQUE, local_port INTEGER, local_host TEXT, auth_token TEXT NOT NULL UNIQUE, "
          "client_id TEXT, status TEXT NOT NULL DEFAULT 'offline', public_url TEXT, p2p_info TEXT, "
          "description TEXT, total_bytes_in INTEGER NOT NULL DEFAULT 0, total_bytes_out INTEGER "
          "NOT NULL DEFAULT 0, total_connections INTEGER NOT NULL DEFAULT 0, expires_at TEXT, "
          "subdomain_only INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT "
          "NOT NULL)");
  // Both rows are marked online; start-up must remove the "free-" one and set the named one
  // offline.
  execSQL(db,
          "INSERT INTO tunnel (id, name, code, auth_token, status, created_at, updated_at) VALUES "
          "('a1', 'named', 'NAMED001', 'rov_a', 'online', '2025-01-01T00:00:00Z', "
          "'2025-01-01T00:00:00Z'), ('a2', 'free-abcdefgh', 'FREE0001', 'rov_b', 'online', "
          "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");

  Ports ports;
  ChildProcess srv(ROVEL_SERVER_BINARY, serverEnv(db, ports));
  // The banner's last line is awaited first, so the banner checks run on complete output.
  ASSERT_TRUE(srv.waitForLine("Subdomain Port:", 20s)) << srv.output();

  auto out = srv.output();
  EXPECT_NE(out.find(std::string(" [tunnel] \n") + kBannerTail), std::string::npos) << out;
  EXPECT_NE(out.find("║  Port  : " + std::to_string(ports.server)), std::string::npos);
  EXPECT_NE(out.find("║  Subdomain: *.t.rovel.example               ║\n"), std::string::npos);
  EXPECT_TRUE(srv.waitForLine("Cleaned up 1 offline free- tunnels (startup)", 5s)) << out;
  EXPECT_TRUE(srv.waitForLine("Subdomain listener started: 127.0.0.1:" +
                                  std::to_string(ports.subdomain) + " (*.t.rovel.example)",
                              5s));
  EXPECT_EQ(querySQL(db, "SELECT status FROM tunnel WHERE code = 'NAMED001'"), "offline");

  // Thirteen tables, all there.
  EXPECT_EQ(querySQL(db,
                     "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                     "'public' AND table_name IN ('server_config', 'tunnel', 'tunnel_tcp_port', "
                     "'tunnel_log', 'tunnel_subdomain', 'user_subdomain', 'ssl_config', "
                     "'oauth_config', 'user_account', 'subdomain_report', 'user_blacklist', "
                     "'user_session', 'user_agent_token')"),
            "13");

  // Each log line: local date and time, the prefix, the message.
  for (const auto& line : srv.lines()) {
    // Banner lines start with box-drawing characters and carry no time stamp.
    if (line.rfind("║", 0) == 0 || line.rfind("╔", 0) == 0 || line.rfind("╠", 0) == 0 ||
        line.rfind("╚", 0) == 0)
      continue;
    // 29 is the 19 characters of a "YYYY/MM/DD HH:MM:SS" time stamp plus the 10 of " [tunnel] ".
    ASSERT_GE(line.size(), 29u) << line;
    // Positions 4 and 7 hold the date's slashes, 10 the space before the time, and 19 to 28 the
    // prefix.
    EXPECT_EQ(line.substr(4, 1) + line.substr(7, 1) + line.substr(10, 1) + line.substr(19, 10),
              "//  [tunnel] ")
        << line;
  }

  auto home = httpGet(ports.server, "/");
  EXPECT_EQ(home.rfind("HTTP/1.1 200", 0), 0u) << home;
  EXPECT_NE(home.find("Cache-Control: no-cache, must-revalidate"), std::string::npos);
  EXPECT_NE(home.find("rovel_free_tunnel=; Path=/; Max-Age=0"), std::string::npos);
  // Unknown paths on the subdomain listener get a JSON 404.
  auto sub = httpGet(ports.subdomain, "/anything");
  EXPECT_EQ(sub.rfind("HTTP/1.1 404", 0), 0u) << sub;
  EXPECT_NE(sub.find("application/json"), std::string::npos);

  // Exit status 0 and the order received, shutting down, exited are both required; "Server
  // stopped:" is absent on a plain signal shutdown.
  srv.signal(SIGTERM);
  auto status = srv.wait(15s);
  ASSERT_TRUE(status.has_value()) << srv.output();
  EXPECT_EQ(*status, 0);
  out = srv.output();
  auto received = out.find("[tunnel] Received signal: terminated, shutting down...\n");
  auto shutting = out.find("[tunnel] Shutting down server...\n");
  auto exited = out.find("[tunnel] Server exited.\n");
  ASSERT_NE(received, std::string::npos) << out;
  ASSERT_NE(shutting, std::string::npos) << out;
  ASSERT_NE(exited, std::string::npos) << out;
  EXPECT_LT(received, shutting);
  EXPECT_LT(shutting, exited);
  EXPECT_EQ(out.find("Server stopped:"), std::string::npos) << out;
}

TEST(ServerProcess, DatabaseDownEndsCleanlyWithoutListening) {
  Ports ports;
  // A free port with nothing listening, so pinging the database fails at once.
  int dead = freePort();
  auto env = serverEnv(
      "postgres://rovel@127.0.0.1:" + std::to_string(dead) + "/rovel?sslmode=disable", ports);
  ChildProcess srv(ROVEL_SERVER_BINARY, env);
  auto status = srv.wait(20s);
  ASSERT_TRUE(status.has_value()) << srv.output();
  // Even a failed start-up exits with status 0.
  EXPECT_EQ(*status, 0);
  auto out = srv.output();
  auto stopped = out.find("[tunnel] Server stopped: init db: ping db: ");
  auto exited = out.find("[tunnel] Server exited.\n");
  ASSERT_NE(stopped, std::string::npos) << out;
  ASSERT_NE(exited, std::string::npos) << out;
  EXPECT_LT(stopped, exited);
  EXPECT_EQ(out.find("RoVel Server"), std::string::npos) << "no banner without a database";
  EXPECT_EQ(out.find("Subdomain listener"), std::string::npos) << "nothing was started";
}

TEST(ServerProcess, BusyPortIsLoggedAndTheProcessRunsOn) {
  auto db = freshDatabaseURL();
  Ports ports;
  // Hold the public port.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(ports.server));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  ChildProcess srv(ROVEL_SERVER_BINARY, serverEnv(db, ports));
  auto line = srv.waitForLine("HTTP server error:", 20s);
  ASSERT_TRUE(line) << srv.output();
  EXPECT_NE(line->find("listen tcp 0.0.0.0:" + std::to_string(ports.server) + ": bind: "),
            std::string::npos)
      << *line;
  // Still alive and serving the subdomain port.
  EXPECT_FALSE(srv.wait(300ms).has_value());
  EXPECT_EQ(httpGet(ports.subdomain, "/").rfind("HTTP/1.1 404", 0), 0u);
  close(holder);

  // A second signal during shutdown does not cut it short or change the status.
  srv.signal(SIGINT);
  srv.signal(SIGINT);
  auto status = srv.wait(15s);
  ASSERT_TRUE(status.has_value()) << srv.output();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(srv.waitForLine("Received signal: interrupt, shutting down...", 1s));
}

TEST(ServerProcess, IdleKeepAliveConnectionDoesNotDelayShutdown) {
  auto db = freshDatabaseURL();
  Ports ports;
  ChildProcess srv(ROVEL_SERVER_BINARY, serverEnv(db, ports));
  ASSERT_TRUE(srv.waitForLine("Subdomain Port:", 20s)) << srv.output();
  ASSERT_TRUE(srv.waitForLine("Subdomain listener started", 5s));
  // Polls up to 50 times at 20 ms, about 1 s, for the public port to accept connections.
  for (int i = 0; i < 50 && !portOpen(ports.server); ++i) usleep(20000);

  int s = connectLoopback(ports.server);
  ASSERT_GE(s, 0);
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(send(s, req.data(), req.size(), 0), 0);
  char buf[4096];
  // One answered request leaves the connection open and idle as a kept-alive one.
  ASSERT_GT(recv(s, buf, sizeof buf, 0), 0);

  auto started = std::chrono::steady_clock::now();
  srv.signal(SIGTERM);
  auto status = srv.wait(15s);
  ASSERT_TRUE(status.has_value()) << srv.output();
  // Shutdown must finish well inside 5 s although the idle connection stays open.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(srv.output().find("Server stopped:"), std::string::npos) << srv.output();
  close(s);
}

}  // namespace
}  // namespace rovel::test
