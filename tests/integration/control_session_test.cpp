// A connected tunnel's control channel: heartbeats, the messages the client sends, and what
// its end leaves behind.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "db/tunnel_store.hpp"
#include "relay/pending_request.hpp"
#include "support/server_fixture.hpp"
#include "support/test_client.hpp"

namespace rovel::test {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;

// Gives "" for a missing or non-string member, so checks fail by mismatch instead of throwing.
std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

class SessionTest : public ServerTest {
 protected:
  struct Connected {
    std::unique_ptr<TestClient> client;
    std::string code;
  };

  // Connects with only a client id and takes the tunnel code from the greeting; the code stays
  // empty if no greeting arrived.
  Connected connectFree(const std::string& clientID, ClientOptions o = {}) {
    o.port = port();
    o.clientId = clientID;
    Connected c{TestClient::connect(o), ""};
    auto g = c.client->greeting();
    EXPECT_TRUE(g) << c.client->status() << c.client->body();
    if (g) c.code = str(*g, "tunnel_code");
    return c;
  }

  // Creates the tunnel row on the server first, then connects with its token and takes the code
  // from the created row.
  Connected connectToken(const std::string& token) {
    auto t = onServer(db::CreateTunnel(*server().dbs, "svc", "", token));
    EXPECT_TRUE(t.ok());
    ClientOptions o;
    o.port = port();
    o.key = token;
    Connected c{TestClient::connect(o), t.ok() ? t->code : ""};
    EXPECT_TRUE(c.client->greeting());
    return c;
  }

  bool registered(const std::string& code) {
    std::shared_lock lock(server().mu);
    return server().activeTunnels.contains(code);
  }

  // Registers a pending request under `id` in the server's map, under the exclusive lock. The
  // tests prefix ids with a tunnel code so they can check that a tunnel's answers and its end
  // touch only its own requests.
  std::shared_ptr<PendingRequest> addPending(const std::string& id) {
    auto p = std::make_shared<PendingRequest>(server().executor);
    std::unique_lock lock(server().mu);
    server().pendingReqs[id] = p;
    return p;
  }

  std::string row(const std::string& column, const std::string& code) {
    return query("SELECT " + column + " FROM tunnel WHERE code = '" + code + "'");
  }
};

TEST_F(SessionTest, HeartbeatKeepsAnsweringClientsAndClosesSilentOnes) {
  // One-second ping interval and pong timeout, so a silent client is closed within a few seconds.
  startServer([](Config& cfg, Timing&) {
    cfg.HeartbeatPingInterval = 1;
    cfg.HeartbeatPongTimeout = 1;
  });
  // The defaults answer ping frames. The second client answers only ping messages and the third
  // answers neither.
  auto framesOnly = connectFree("pong-frames-01");
  ClientOptions messagesOnly;
  messagesOnly.answerPingFrames = false;
  auto byMessage = connectFree("pong-message-01", messagesOnly);
  ClientOptions silentOpts;
  silentOpts.answerPingFrames = false;
  silentOpts.answerPingMessages = false;
  auto silent = connectFree("silent-client-01", silentOpts);

  auto closed = silent.client->waitClosed(6s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, Message::Close);
  // 4008 is the heartbeat-timeout close code.
  EXPECT_EQ(closed->closeCode, 4008);
  EXPECT_EQ(closed->closeReason, "Heartbeat timeout");
  EXPECT_TRUE(waitForLog("Tunnel " + silent.code + " heartbeat timeout (1s), disconnecting"));

  // Waits through more heartbeat rounds to show both answering clients stay registered.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(registered(framesOnly.code));
  EXPECT_TRUE(registered(byMessage.code));
  EXPECT_FALSE(registered(silent.code));
  // Each interval sends both a ping frame and a ping message, and the frames carry "hb".
  EXPECT_GE(framesOnly.client->pingFramesSeen(), 2);
  EXPECT_GE(framesOnly.client->pingMessagesSeen(), 2);
  for (const auto& p : framesOnly.client->pingPayloads()) EXPECT_EQ(p, "hb");
}

// A client that sends nothing is dropped when the read deadline passes, without a close frame.
TEST_F(SessionTest, SilentClientIsDroppedAtTheReadDeadline) {
  // A short read deadline makes the idle client time out quickly.
  startServer([](Config&, Timing& t) { t.controlReadDeadline = std::chrono::milliseconds(800); });
  auto c = connectFree("quiet-client-01");
  auto started = std::chrono::steady_clock::now();
  auto closed = c.client->waitClosed(5s);
  ASSERT_TRUE(closed);
  // Eof, not Close: the server just drops the connection.
  EXPECT_EQ(closed->kind, Message::Eof);
  // The lower bound shows the drop came from the deadline and not at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_TRUE(eventually([&] { return row("status", c.code) == "offline"; }));
}

TEST_F(SessionTest, DisconnectRecordsTrafficStatusAndLogAndWakesRequests) {
  startServer();
  auto c = connectFree("leaving-client-1");
  ASSERT_TRUE(eventually([&] { return row("status", c.code) == "online"; }));
  {
    std::shared_lock lock(server().mu);
    auto& meta = *server().tunnelMeta.at(c.code);
    // Counters changed under the lock are written to the tunnel row when the session ends.
    meta.BytesIn += 100;
    meta.BytesOut += 2000;
    meta.RequestCount += 3;
  }
  auto mine = addPending(c.code + "-req1");
  auto other = addPending("ZZZZZZZZ-req1");
  auto peer = c.client->localAddress();

  c.client.reset();  // the client goes away
  ASSERT_TRUE(eventually([&] { return row("status", c.code) == "offline"; }));
  EXPECT_EQ(row("total_bytes_in", c.code), "100");
  EXPECT_EQ(row("total_bytes_out", c.code), "2000");
  // The tunnel's request count is what total_connections receives.
  EXPECT_EQ(row("total_connections", c.code), "3");
  // The disconnect log holds the client's address in both the message and the ip column.
  EXPECT_EQ(query("SELECT message || '|' || ip FROM tunnel_log WHERE action = 'disconnect'"),
            "client disconnected (IP: " + peer + ")|" + peer);
  EXPECT_FALSE(registered(c.code));
  {
    std::shared_lock lock(server().mu);
    EXPECT_FALSE(server().tunnelMeta.contains(c.code));
    EXPECT_FALSE(server().pendingReqs.contains(c.code + "-req1"));
    EXPECT_TRUE(server().pendingReqs.contains("ZZZZZZZZ-req1"));
  }
  // Closing this tunnel's request queue wakes whatever waits on it; the other tunnel's queue stays
  // open.
  EXPECT_FALSE(mine->queue.is_open());
  EXPECT_TRUE(other->queue.is_open());
  // The tunnel's per-tunnel lock entry is removed as well, leaving none.
  EXPECT_EQ(server().tunnelLocks.size(), 0u);
}

TEST_F(SessionTest, AnswersReachOnlyThisTunnelsRequests) {
  startServer();
  auto c = connectFree("answering-client");
  auto mine = addPending(c.code + "-abc");
  auto foreign = addPending("ZZZZZZZZ-abc");
  // A response for another tunnel's request id is ignored.
  c.client->sendText(R"({"type":"response","id":"ZZZZZZZZ-abc","status_code":200})");
  c.client->sendText(R"({"type":"response_start","id":")" + c.code + R"(-abc"})");
  c.client->sendText(R"({"type":"response_chunk","id":")" + c.code +
                     R"(-abc","chunk_b64":"aGk="})");
  ASSERT_TRUE(eventually([&] { return mine->queue.ready(); }));
  // Gives the foreign response time to arrive, so its absence is meaningful.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(foreign->queue.ready());
  int got = 0;
  while (mine->queue.try_receive([&](boost::system::error_code, control::ClientMessage m) {
    ++got;
    EXPECT_EQ(*control::responseId(m), c.code + "-abc");
  })) {
  }
  // Only response_start and response_chunk reached this tunnel's queue.
  EXPECT_EQ(got, 2);
}

TEST_F(SessionTest, ClientFactsAndRefusedMessages) {
  startServer();
  auto c = connectFree("facts-client-01");
  // Junk and unknown types are ignored; the channel stays usable.
  c.client->sendText("not json");
  c.client->sendText(R"({"type":"no_such_type"})");
  // A string port is ignored; the fractional 3000.9 below is stored as 3000.
  c.client->sendText(R"({"type":"client_info","local_port":"3000"})");  // not a number
  c.client->sendText(R"({"type":"client_info","local_port":3000.9})");
  ASSERT_TRUE(waitForLog("Tunnel " + c.code + " client info: localhost:3000"));
  EXPECT_EQ(row("local_port", c.code), "3000");
  EXPECT_EQ(row("local_host", c.code), "localhost");
  {
    std::shared_lock lock(server().mu);
    EXPECT_EQ(server().tunnelMeta.at(c.code)->LocalPort, 3000);
  }

  // TCP forwarding is refused for a tunnel without a subdomain.
  c.client->sendText(R"({"type":"tcp_register","services":[{"local_port":22,"name":"ssh"}]})");
  auto err = c.client->nextOfType("tcp_error", 5s);
  ASSERT_TRUE(err);
  EXPECT_EQ(str(*err, "message"), "subdomain is required for TCP forwarding (use --subdomain)");

  // Subdomain registration by message is refused; a token is required instead.
  c.client->sendText(R"({"type":"subdomain_register","subdomain":"mine"})");
  auto sub = c.client->nextOfType("subdomain_error", 5s);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(
      str(*sub, "message").starts_with("Subdomain registration requires a registered user token."));
  EXPECT_TRUE(
      waitForLog("Tunnel " + c.code + ": rejected legacy subdomain_register (use token instead)"));

  c.client->sendText(
      R"({"type":"p2p_info","mode":"upnp","urls":[{"url":"http://203.0.113.5:8080","type":"upnp"}]})");
  ASSERT_TRUE(waitForLog("Tunnel " + c.code + " P2P mode: upnp, stored "));
  // The stored JSON has its keys sorted, and the first URL becomes public_url.
  EXPECT_EQ(row("p2p_info", c.code),
            R"({"mode":"upnp","urls":[{"type":"upnp","url":"http://203.0.113.5:8080"}]})");
  EXPECT_EQ(row("public_url", c.code), "http://203.0.113.5:8080");

  // An offer with neither form keeps the stored one.
  c.client->sendText(R"({"type":"p2p_info","mode":"none"})");
  ASSERT_TRUE(waitForLog("P2P info received but no urls or legacy URL (mode=none)"));
  EXPECT_EQ(row("public_url", c.code), "http://203.0.113.5:8080");

  // A private address ends the session without a close frame.
  c.client->sendText(R"({"type":"p2p_info","urls":[{"url":"http://192.168.1.5:80"}]})");
  auto closed = c.client->waitClosed(5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, Message::Eof);
  // The log quotes the refused URL and names the tunnel.
  EXPECT_TRUE(waitForLog("Rejected P2P URL \"http://192.168.1.5:80\" for tunnel " + c.code));
  EXPECT_TRUE(eventually([&] { return row("status", c.code) == "offline"; }));
}

TEST_F(SessionTest, OversizeMessageClosesWith1009) {
  startServer();
  auto c = connectFree("oversize-client");
  // A masked binary frame header announcing 64 MiB + 1 bytes; the payload never follows.
  std::string header = "\x82\xFF";
  // 64 MiB + 1 = 67108865, written big-endian below.
  std::uint64_t len = (64ULL << 20) + 1;
  for (int i = 7; i >= 0; --i) header.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  // The four-byte masking key that every client frame must carry.
  header += std::string("\x01\x02\x03\x04", 4);
  ASSERT_TRUE(c.client->sendRaw(header));
  auto closed = c.client->waitClosed(5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, Message::Close);
  // 1009 is the WebSocket "message too big" close code, sent from the header alone.
  EXPECT_EQ(closed->closeCode, 1009);
  EXPECT_TRUE(eventually([&] { return row("status", c.code) == "offline"; }));
}

}  // namespace
}  // namespace rovel::test
