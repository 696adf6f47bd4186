// Admission of tunnel clients on /ws: who gets which tunnel, what the greeting says, and how
// a second connection for a live tunnel is settled.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <set>

#include "control/tunnel_conn.hpp"
#include "db/subdomain_store.hpp"
#include "db/tunnel_store.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"
#include "support/test_client.hpp"

namespace rovel::test {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;

// Greetings are compared as whole key sets, so an extra or missing field fails the check.
std::set<std::string> keysOf(const json::object& o) {
  std::set<std::string> keys;
  for (const auto& kv : o) keys.insert(std::string(kv.key()));
  return keys;
}

// Gives "" for a missing or non-string member, so an absent field shows up as a mismatch rather
// than an exception.
std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

class AdmissionTest : public ServerTest {
 protected:
  std::unique_ptr<TestClient> connect(std::string key, std::string clientID) {
    ClientOptions o;
    o.port = port();
    o.key = std::move(key);
    o.clientId = std::move(clientID);
    return TestClient::connect(o);
  }

  std::string createTokenTunnel(const std::string& name, const std::string& token) {
    // Runs the store call through onServer and returns the new tunnel's code, or "" after
    // recording the failure.
    auto t = onServer(db::CreateTunnel(*server().dbs, name, "", token));
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->code : "";
  }

  db::UserSubdomain createSubdomain(const std::string& email, const std::string& name) {
    // Creates a subdomain row for the email with an empty third argument, through the server's
    // store handle.
    auto sub = onServer(db::CreateUserSubdomain(*server().dbs, email, name, ""));
    EXPECT_TRUE(sub.ok());
    return *sub;
  }

  // Forgets cached rows after a test changed them behind the server's back.
  void forgetCache() { server().dbs->cache().InvalidatePrefix(""); }

  std::shared_ptr<TunnelConn> registered(const std::string& code) {
    // Reads the server's live-connection map under its shared lock; nullptr means nothing is
    // registered for the code.
    std::shared_lock lock(server().mu);
    auto it = server().activeTunnels.find(code);
    return it == server().activeTunnels.end() ? nullptr : it->second;
  }
};

// A raw request on a fresh connection: the whole answer.
std::string rawRequest(int port, const std::string& request) {
  // Sends the request in one write and reads until the server closes, so the answer is returned
  // only once the server ends the connection.
  int fd = connectLoopback(port);
  if (fd < 0) return "";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

// Each refusal is an ordinary HTTP response with a plain-text body, given before any WebSocket
// upgrade.
TEST_F(AdmissionTest, RefusalsArePlainTextBeforeAnyUpgrade) {
  startServer();
  struct Case {
    std::string target;
    std::string status;
    std::string body;
  };
  const Case cases[] = {
      {"/ws", "401", "Missing authentication key or client_id\n"},
      {"/ws?client_id=", "401", "Missing authentication key or client_id\n"},
      {"/ws?key=rov_doesnotexist", "403", "Invalid key: tunnel not found\n"},
      {"/ws?key=rov_doesnotexist&client_id=abcdefgh12", "403", "Invalid key: tunnel not found\n"},
      {"/ws?client_id=short", "400", "client_id must be at least 8 characters\n"},
  };
  for (const auto& c : cases) {
    auto answer = httpGet(port(), c.target);
    EXPECT_NE(answer.find("HTTP/1.1 " + c.status), std::string::npos) << c.target << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << c.target << answer;
  }
  // None of the refused requests leaves a tunnel row behind.
  EXPECT_EQ(query("SELECT count(*) FROM tunnel"), "0");

  // A free client id without a handshake: the row is made, then the upgrade is refused.
  auto answer = httpGet(port(), "/ws?client_id=plainclient01");
  EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer;
  // The row exists but was never brought online, because no session started.
  EXPECT_EQ(query("SELECT status FROM tunnel WHERE client_id = 'plainclient01'"), "offline");

  // A handshake with the wrong method.
  answer = rawRequest(port(),
                      "POST /ws?client_id=plainclient01 HTTP/1.1\r\nHost: x\r\nConnection: "
                      "Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 0\r\n\r\n");
  // The same client id with a POST handshake is turned away with 405.
  EXPECT_NE(answer.find("HTTP/1.1 405"), std::string::npos) << answer;
}

TEST_F(AdmissionTest, FreeClientCreatedReusedAndResetByExpiry) {
  startServer();
  std::string code, token;
  {
    auto c = connect("", "freeclient-0001");
    ASSERT_TRUE(c->accepted()) << c->status() << c->body();
    auto g = c->greeting();
    ASSERT_TRUE(g);
    // A free client's greeting carries exactly these six fields, including its expiry and auth
    // token.
    EXPECT_EQ(keysOf(*g), (std::set<std::string>{"type", "tunnel_code", "public_url", "client_ip",
                                                 "expires_at", "auth_token"}));
    EXPECT_EQ(str(*g, "type"), "connected");
    code = str(*g, "tunnel_code");
    token = str(*g, "auth_token");
    EXPECT_EQ(str(*g, "public_url"), "https://rovel.example/" + code);
    EXPECT_EQ(str(*g, "client_ip"), c->localAddress());
    EXPECT_EQ(str(*g, "expires_at"),
              query("SELECT expires_at FROM tunnel WHERE code = '" + code + "'"));
    EXPECT_TRUE(token.starts_with("rov_"));
    // The log names the client by the first eight characters of its client id.
    EXPECT_TRUE(waitForLog("Free client freeclie: created new tunnel"));
    EXPECT_TRUE(eventually([&] {
      return query("SELECT status FROM tunnel WHERE code = '" + code + "'") == "online";
    }));
  }
  // Waits until the first session has unregistered, so the next connect is a plain reconnection,
  // not a takeover.
  EXPECT_TRUE(eventually([&] { return !registered(code); }));

  // Well before the expiry the same tunnel comes back, expiry unchanged.
  sql("UPDATE tunnel SET expires_at = to_char(now() AT TIME ZONE 'UTC' + interval '10 minutes', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') WHERE code = '" +
      code + "'");
  // The server caches rows, so without this it would keep using the expiry it read before the
  // UPDATE.
  forgetCache();
  auto expiry = query("SELECT expires_at FROM tunnel WHERE code = '" + code + "'");
  {
    auto c = connect("", "freeclient-0001");
    auto g = c->greeting();
    ASSERT_TRUE(g);
    EXPECT_EQ(str(*g, "tunnel_code"), code);
    EXPECT_EQ(str(*g, "expires_at"), expiry);
    EXPECT_TRUE(
        waitForLog("Free client freeclie: reusing existing tunnel (still valid, same URL)"));
  }
  EXPECT_TRUE(eventually([&] { return !registered(code); }));

  // Inside the last minute it counts as expired: new code, new token, new 24 h.
  sql("UPDATE tunnel SET expires_at = to_char(now() AT TIME ZONE 'UTC' + interval '30 seconds', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') WHERE code = '" +
      code + "'");
  forgetCache();
  auto c = connect("", "freeclient-0001");
  auto g = c->greeting();
  ASSERT_TRUE(g);
  EXPECT_NE(str(*g, "tunnel_code"), code);
  EXPECT_NE(str(*g, "auth_token"), token);
  // The expiry strings are fixed-width UTC, so comparing the text compares the times.
  EXPECT_GT(str(*g, "expires_at"), expiry);
  EXPECT_TRUE(waitForLog("Free client freeclie: reset expired tunnel (new code, new 24h timer)"));
  // The reset reuses the client's row instead of adding a second tunnel.
  EXPECT_EQ(query("SELECT count(*) FROM tunnel"), "1");
}

TEST_F(AdmissionTest, TokenAndSubdomainGreetings) {
  // A subdomain base is set so that subdomain tokens have a host to register under.
  startServer([](Config& cfg, Timing&) { cfg.SubdomainBase = "t.example.test"; });
  auto code = createTokenTunnel("office", "rov_officetoken0000000000000000000");
  {
    auto c = connect("rov_officetoken0000000000000000000", "");
    auto g = c->greeting();
    ASSERT_TRUE(g) << c->status() << c->body();
    // A token tunnel's greeting has no expires_at or auth_token.
    EXPECT_EQ(keysOf(*g),
              (std::set<std::string>{"type", "tunnel_code", "public_url", "client_ip"}));
    EXPECT_EQ(str(*g, "tunnel_code"), code);
    std::shared_lock lock(server().mu);
    ASSERT_TRUE(server().tunnelMeta.contains(code));
    // The rate a token tunnel's limiter is given here, in its tokens per second.
    EXPECT_EQ(server().tunnelMeta.at(code)->Limiter->rate(), 153600);
  }

  // First use of a subdomain token makes its tunnel; the owner is a VIP.
  auto sub = createSubdomain("vip@example.test", "myapp");
  // The owner row is added after the subdomain was created; is_vip=1 makes it a VIP.
  sql("INSERT INTO user_account (id, email, password_hash, is_vip, created_at, updated_at) "
      "VALUES ('u1', 'vip@example.test', 'x', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  std::string subCode;
  // Round 0 creates the subdomain's tunnel; round 1 must reuse it.
  for (int round = 0; round < 2; ++round) {
    auto c = connect(sub.Token, "");
    auto g = c->greeting();
    ASSERT_TRUE(g) << c->status() << c->body();
    EXPECT_EQ(keysOf(*g), (std::set<std::string>{"type", "public_url", "client_ip", "subdomain_url",
                                                 "subdomain_only", "subdomain"}));
    EXPECT_EQ(str(*g, "public_url"), "https://myapp.t.example.test");
    EXPECT_EQ(str(*g, "subdomain_url"), "https://myapp.t.example.test");
    EXPECT_EQ(str(*g, "subdomain"), "myapp");
    EXPECT_EQ(g->at("subdomain_only"), json::value(true));
    auto linked = query("SELECT tunnel_code FROM user_subdomain WHERE id = '" + sub.ID + "'");
    // The reconnection within the cache lifetime gets the same tunnel, not a second one.
    if (round == 0) subCode = linked;
    EXPECT_EQ(linked, subCode);
    EXPECT_EQ(query("SELECT count(*) FROM tunnel WHERE subdomain_only = 1"), "1");
    // The same log line must exist in both rounds; in round 1 the earlier line satisfies it.
    ASSERT_TRUE(waitForLog("Auto-registered subdomain: myapp.t.example.test -> tunnel " + subCode +
                           " (subdomain-only)"));
    std::shared_lock lock(server().mu);
    // Subdomain routes are keyed as "name|base".
    EXPECT_EQ(server().subdomainMap.at("myapp|t.example.test"), subCode);
    // The VIP owner's tunnel gets a higher rate than the token tunnel above.
    EXPECT_EQ(server().tunnelMeta.at(subCode)->Limiter->rate(), 512000);
  }
  EXPECT_TRUE(
      waitForLog("Subdomain tunnel created: myapp -> " + subCode + " (user: vip@example.test)"));
  EXPECT_EQ(query("SELECT status FROM user_subdomain WHERE id = '" + sub.ID + "'"), "active");

  // The tunnel row was deleted: the next connection makes a new one and links it.
  EXPECT_TRUE(eventually([&] { return !registered(subCode); }));
  sql("DELETE FROM tunnel WHERE code = '" + subCode + "'");
  forgetCache();
  auto c = connect(sub.Token, "");
  ASSERT_TRUE(c->greeting());
  auto relinked = query("SELECT tunnel_code FROM user_subdomain WHERE id = '" + sub.ID + "'");
  EXPECT_NE(relinked, subCode);
  // The linked code changed and is live again.
  EXPECT_TRUE(registered(relinked));
}

// A second connection with the same client id replaces the first and keeps the tunnel code.
TEST_F(AdmissionTest, SameClientTakesOverWithClose4009) {
  startServer();
  auto first = connect("", "takeover-client-1");
  auto g1 = first->greeting();
  ASSERT_TRUE(g1);
  auto code = str(*g1, "tunnel_code");
  auto oldConn = registered(code);

  auto second = connect("", "takeover-client-1");
  auto g2 = second->greeting();
  ASSERT_TRUE(g2);
  EXPECT_EQ(str(*g2, "tunnel_code"), code);

  // The server closes the old connection with 4009 and a fixed reason.
  auto closed = first->waitClosed(5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, Message::Close);
  EXPECT_EQ(closed->closeCode, 4009);
  EXPECT_EQ(closed->closeReason, "Replaced by newer connection (same client)");
  EXPECT_TRUE(
      waitForLog("Tunnel " + code + ": same client reconnecting, taking over old connection"));

  // The replaced session ends without marking the tunnel offline or logging a disconnect.
  auto now = registered(code);
  ASSERT_TRUE(now);
  EXPECT_NE(now, oldConn);
  // Gives the replaced session time to finish its cleanup before its effects are checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(query("SELECT status FROM tunnel WHERE code = '" + code + "'"), "online");
  EXPECT_EQ(query("SELECT count(*) FROM tunnel_log WHERE action = 'disconnect'"), "0");
  // Both connections logged a connect, and neither logged a disconnect.
  EXPECT_EQ(query("SELECT count(*) FROM tunnel_log WHERE action = 'connect'"), "2");
}

// A token tunnel whose holder answers the server's probe keeps its connection.
TEST_F(AdmissionTest, AnotherClientIsRefusedWhileTheHolderAnswers) {
  startServer();
  const std::string token = "rov_sharedtoken000000000000000000";
  auto code = createTokenTunnel("shared", token);
  auto holder = connect(token, "");
  ASSERT_TRUE(holder->greeting());
  auto holderConn = registered(code);

  // A different client id on a live token tunnel is upgraded and then closed with 4010.
  auto newcomer = connect(token, "some-other-client");
  ASSERT_TRUE(newcomer->accepted());
  auto closed = newcomer->waitClosed(5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->closeCode, 4010);
  EXPECT_EQ(closed->closeReason, "Tunnel already occupied by another connection");
  EXPECT_TRUE(
      waitForLog("Tunnel " + code + ": rejecting duplicate connection (tunnel already active)"));
  // The holder's registration is unchanged.
  EXPECT_EQ(registered(code), holderConn);
  // The holder saw the probe (its reader may lag behind the server's log line).
  EXPECT_TRUE(eventually([&] { return !holder->pingPayloads().empty(); }));
  EXPECT_EQ(holder->pingPayloads(), std::vector<std::string>{"probe"});

  // A token client whose client id is the tunnel's own takes over without a probe.
  sql("UPDATE tunnel SET client_id = 'office-pc-0001' WHERE code = '" + code + "'");
  forgetCache();
  auto same = connect(token, "office-pc-0001");
  ASSERT_TRUE(same->greeting());
  // The holder is the one closed this time, with the takeover code.
  auto replaced = holder->waitClosed(5s);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->closeCode, 4009);
  // No second probe was sent: the count is still one.
  EXPECT_EQ(holder->pingPayloads().size(), 1u);
}

// The holder no longer reads and its socket is full: the probe cannot be written within
// its deadline, and the newcomer takes the tunnel over.
TEST_F(AdmissionTest, StuckHolderIsTakenOver) {
  // A one-second probe timeout keeps the wait for the stuck holder short.
  startServer([](Config& cfg, Timing&) { cfg.DuplicateProbeTimeout = 1; });
  const std::string token = "rov_stucktoken0000000000000000000";
  auto code = createTokenTunnel("stuck", token);
  ClientOptions o;
  o.port = port();
  o.key = token;
  // A small receive buffer makes the socket fill sooner once the client stops reading.
  o.recvBufferBytes = 4096;
  auto holder = TestClient::connect(o);
  ASSERT_TRUE(holder->greeting());
  holder->stopReading();
  auto conn = registered(code);
  ASSERT_TRUE(conn);
  // A large message that can never be delivered occupies the connection's writer.
  asio::co_spawn(conn->Conn->executor(), conn->WriteMessage(true, std::string(32 << 20, 'x')),
                 asio::detached);
  std::this_thread::sleep_for(500ms);  // until the socket buffers are full

  auto started = std::chrono::steady_clock::now();
  auto newcomer = connect(token, "");
  auto g = newcomer->greeting(10s);
  ASSERT_TRUE(g) << newcomer->status();
  // The takeover must finish well within 5 s, soon after the probe deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(waitForLog("Tunnel " + code + ": existing connection is dead (ping probe failed:"));
  EXPECT_NE(registered(code), conn);
}

// An Origin header from another site does not block the upgrade, and deflate is agreed only when
// the client offers it.
TEST_F(AdmissionTest, AnyOriginIsAcceptedAndCompressionNegotiatedWhenOffered) {
  startServer();
  ClientOptions o;
  o.port = port();
  o.clientId = "deflating-client";
  o.offerDeflate = true;
  o.extraHeaders = {{"Origin", "https://elsewhere.example"}};
  auto c = TestClient::connect(o);
  ASSERT_TRUE(c->accepted()) << c->status() << c->body();
  EXPECT_TRUE(c->deflateAccepted());
  EXPECT_NE(c->header("Sec-WebSocket-Extensions").find("permessage-deflate"), std::string::npos);

  o.offerDeflate = false;
  o.clientId = "plain-client-01";
  auto plain = TestClient::connect(o);
  ASSERT_TRUE(plain->greeting());
  EXPECT_FALSE(plain->deflateAccepted());
}

// Admission holds no lock while a client dawdles over its handshake.
TEST_F(AdmissionTest, SlowHandshakeDelaysNobody) {
  startServer();
  int slow = connectLoopback(port());
  ASSERT_GE(slow, 0);
  // The headers lack the closing blank line, so the server waits for more of this handshake.
  std::string partial =
      "GET /ws?client_id=slowclient-01 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n";
  ASSERT_EQ(::send(slow, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));

  auto started = std::chrono::steady_clock::now();
  auto other = connect("", "quickclient-01");
  ASSERT_TRUE(other->greeting(2s));
  auto home = httpGet(port(), "/");
  EXPECT_NE(home.find("HTTP/1.1 200"), std::string::npos);
  // Both the other client's greeting and a page load finish within 2 s while the slow handshake is
  // still open.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ::close(slow);
}

}  // namespace
}  // namespace rovel::test
