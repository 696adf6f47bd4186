// The test client against a scripted server on loopback: each test plays the server's
// side byte by byte with blocking sockets, so what the client sends and how it reacts to
// each answer can be checked exactly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <string>

#include "client/ws_frame.hpp"
#include "client/ws_handshake.hpp"
#include "support/test_client.hpp"
#include "util/json.hpp"

namespace rovel::test {
namespace {

namespace ws = client::ws;
using namespace std::string_literals;

// Owns one descriptor and closes it on destruction; declaring the move operations suppresses the
// implicit copies, so it can only be moved.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swaps instead of closing: the old descriptor passes to the source, which closes it when
  // destroyed, so peer.fd = Fd() closes the connection when that temporary dies at the end of the
  // statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// True only when poll reports an event within the timeout; hang-ups and errors are reported as
// well, so the following recv sees the EOF or the error.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// The server's end of one accepted connection.
struct Peer {
  Fd fd;
  std::string request;  // the client's request head
  // Requires masked frames, as frames from a client must be, so an unmasked client frame makes
  // readFrame return nullopt; the 1 MiB limit leaves room for the 70000-byte frame in the
  // heartbeat test.
  ws::FrameParser parser{{.maxPayload = 1u << 20, .masking = ws::Masking::required}};

  // On a short send, ASSERT returns only from this void helper, but the failure is still recorded
  // for the test.
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void sendFrame(std::uint8_t op, const std::string& payload) {
    send(ws::encodeFrame(op, payload));
  }

  // The client's next frame; nullopt on timeout, EOF or a frame breaking the rules.
  std::optional<ws::Frame> readFrame(std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      // Checks the parser before waiting, since one recv can carry several frames and the later
      // ones must come back without new data.
      if (auto f = parser.next()) return f;
      // Once the parser has flagged an error it gives no more frames, so waiting would only stall.
      if (parser.error() != ws::FrameError::none || !readable(fd.get(), timeout)) {
        return std::nullopt;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  // How the client ended the connection: 0 for FIN, an errno value, or -1 on timeout.
  int readEnd(std::chrono::milliseconds timeout = 5s) {
    // Discards any data that still arrives, until the client's FIN (0) or an error such as
    // ECONNRESET from a reset.
    char buf[4096];
    for (;;) {
      if (!readable(fd.get(), timeout)) return -1;
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n == 0) return 0;
      if (n < 0) return errno;
    }
  }
};

// Listens on an ephemeral loopback port; serve() accepts one connection in the
// background, reads the request head and writes what `answer` makes of it.
class ScriptedServer {
 public:
  // Port 0 from the zeroed address lets the kernel pick the port; the backlog of 8 lets one server
  // take several successive connections, as the test calling connectAccepted twice does.
  ScriptedServer() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("loopback listener failed");
    }
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }

  // closeAfter: the server closes the connection once it has answered.
  std::future<Peer> serve(std::function<std::string(const std::string& request)> answer,
                          bool closeAfter = false) {
    // Runs on its own thread, so connect() can go ahead on the test thread; the caller's get()
    // blocks until the answer has been written.
    return std::async(std::launch::async, [this, answer = std::move(answer), closeAfter] {
      Peer peer;
      // With no client within 5 s, a Peer with descriptor -1 comes back.
      if (!readable(listener_.get(), 5s)) return peer;
      peer.fd = Fd(::accept(listener_.get(), nullptr, nullptr));
      std::string head;
      char c;
      // Reads one byte at a time so that nothing past the head's blank line is taken from the
      // socket; frames the client sends after the handshake stay for the parser.
      while (head.find("\r\n\r\n") == std::string::npos && readable(peer.fd.get(), 5s) &&
             ::recv(peer.fd.get(), &c, 1, 0) == 1) {
        head.push_back(c);
      }
      peer.request = head;
      // An empty answer writes nothing and leaves the client waiting for a reply.
      if (const std::string bytes = answer(head); !bytes.empty()) {
        ::send(peer.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      // Replacing the descriptor closes it through the swap, which ends a body delimited by the
      // close.
      if (closeAfter) peer.fd = Fd();
      return peer;
    });
  }

 private:
  Fd listener_;
  int port_ = 0;
};

// The value of the key header up to its line end, or "" when the header is absent; the head ends
// in CRLFs, so a line end is found.
std::string requestKey(const std::string& request) {
  const std::string name = "Sec-WebSocket-Key: ";
  const auto at = request.find(name);
  if (at == std::string::npos) return "";
  return request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
}

// A 101 answer whose accept value is derived from the client's own key; extraHeaders go before the
// blank line and must end with CRLF.
std::string upgradeAnswer(const std::string& request, const std::string& extraHeaders = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         ws::acceptFor(requestKey(request)) + "\r\n" + extraHeaders + "\r\n";
}

const std::string kGreeting = R"({"client_ip":"127.0.0.1","type":"connected"})";

// The upgrade answer with the greeting in the same write, as a fast server sends them.
std::string acceptWithGreeting(const std::string& request) {
  // Sending both in one write checks that the client keeps the bytes arriving after the head for
  // its frame reader.
  return upgradeAnswer(request) + ws::encodeFrame(ws::opcode::text, kGreeting);
}

struct Connected {
  std::unique_ptr<TestClient> client;
  Peer peer;
};

// get() is called before acceptance is checked, so the answer has been written by then; EXPECT is
// used because the helper returns a value, and a refused connection is caught by the callers' next
// assertions.
Connected connectAccepted(ScriptedServer& server, ClientOptions opts = {}) {
  auto peer = server.serve(acceptWithGreeting);
  opts.port = server.port();
  auto client = TestClient::connect(opts);
  Connected c{std::move(client), peer.get()};
  EXPECT_TRUE(c.client->accepted()) << c.client->connectError();
  return c;
}

TEST(WsClient, RefusalsReportStatusHeadersAndBody) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
  };
  // The first body is cut at its Content-Length of 15, the 14 characters of "Tunnel expired" plus
  // the newline, so the bytes after it are ignored.
  const Case cases[] = {
      {"sized body",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n\r\n"
       "Tunnel expired\nextra bytes past the body",
       403, "Tunnel expired\n"},
      {"body until close",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\nboom\n", 500,
       "boom\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    // The second case's body ends only where the server closes the connection.
    auto served = server.serve([&](const std::string&) { return c.answer; }, true);
    // The key's space, slash and plus must be percent-encoded in the query, as the expected
    // request line shows.
    auto client = TestClient::connect({.port = server.port(), .key = "k y/+", .clientId = "c1"});
    const Peer peer = served.get();
    // A refusal yields no greeting and no messages, while status, body and headers stay readable;
    // the header is looked up in lower case, although Content-Type was sent.
    EXPECT_FALSE(client->accepted());
    EXPECT_EQ(client->status(), c.status);
    EXPECT_EQ(client->body(), c.body);
    EXPECT_EQ(client->header("content-type"), "text/plain");
    EXPECT_FALSE(client->greeting(100ms));
    EXPECT_FALSE(client->next(100ms));
    EXPECT_EQ(peer.request.substr(0, peer.request.find("\r\n")),
              "GET /ws?key=k%20y%2F%2B&client_id=c1 HTTP/1.1");
    EXPECT_NE(peer.request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
    // Without offerDeflate, no extension header is sent.
    EXPECT_EQ(peer.request.find("Sec-WebSocket-Extensions"), std::string::npos);
  }
}

TEST(WsClient, UpgradeIsVerifiedBeforeItCounts) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    bool offerDeflate;
    bool accepted;
    bool deflate;
  };
  // A 101 status alone is not acceptance: deflate taken without an offer, or an accept value
  // derived from a key other than the client's, must be refused, while the status still reads 101.
  const Case cases[] = {
      {"deflate offered and taken",
       [](const std::string& r) {
         return upgradeAnswer(r, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
       },
       true, true, true},
      {"deflate taken without an offer",
       [](const std::string& r) {
         return upgradeAnswer(r, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
       },
       false, false, false},
      {"accept for another key",
       [](const std::string&) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Accept: " +
                ws::acceptFor("dGhlIHNhbXBsZSBub25jZQ==") + "\r\n\r\n";
       },
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    auto served = server.serve(c.answer);
    auto client = TestClient::connect({.port = server.port(), .offerDeflate = c.offerDeflate});
    const Peer peer = served.get();
    EXPECT_EQ(client->accepted(), c.accepted) << client->connectError();
    EXPECT_EQ(client->status(), 101);
    EXPECT_EQ(client->deflateAccepted(), c.deflate);
    EXPECT_EQ(peer.request.find("permessage-deflate") != std::string::npos, c.offerDeflate);
  }

  // An answer that never comes: connect gives up within its timeout, with no status.
  ScriptedServer silent;
  auto served = silent.serve([](const std::string&) { return ""s; });
  const auto started = std::chrono::steady_clock::now();
  // A 300 ms connect timeout; the 3 s bound only checks that connect does not hang.
  auto client = TestClient::connect({.port = silent.port()}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(client->accepted());
  EXPECT_EQ(client->status(), 0);
  // Joins the server task, which still holds the open connection in the Peer it returns.
  served.get();
}

TEST(WsClient, AnswersHeartbeatsUntilSwitchedOff) {
  ScriptedServer server;
  // The key option is set here; the greeting then checked is the one from acceptWithGreeting.
  auto [client, peer] = connectAccepted(server, {.key = "k"});
  ASSERT_TRUE(client->accepted());
  const auto greeting = client->greeting();
  ASSERT_TRUE(greeting);
  EXPECT_EQ(json::getStringView(*greeting, "type"), "connected");
  // The local address is reported as IP and port.
  EXPECT_EQ(client->localAddress().rfind("127.0.0.1:", 0), 0u);

  // Five frames in one write: a protocol ping, a JSON ping message, a request, a second protocol
  // ping and a binary message.
  peer.send(ws::encodeFrame(ws::opcode::ping, "hb") +
            ws::encodeFrame(ws::opcode::text, R"({"type":"ping"})") +
            ws::encodeFrame(ws::opcode::text, R"({"id":"r1","type":"request"})") +
            ws::encodeFrame(ws::opcode::ping, "probe") +
            ws::encodeFrame(ws::opcode::binary, "\x02s1payload"s));
  // Answers in the order the pings came, each a masked frame of its own.
  const std::pair<std::uint8_t, std::string> answers[] = {{ws::opcode::pong, "hb"},
                                                          {ws::opcode::text, R"({"type":"pong"})"},
                                                          {ws::opcode::pong, "probe"}};
  // Each reply must be a final frame, and readFrame's parser rejects it if it is unmasked.
  for (const auto& [op, payload] : answers) {
    const auto f = peer.readFrame();
    ASSERT_TRUE(f) << ws::describe(peer.parser.error());
    EXPECT_EQ(f->opcode, op);
    EXPECT_EQ(f->payload, payload);
    EXPECT_TRUE(f->fin);
  }
  // Only what was not answered is delivered, in arrival order.
  auto m = client->next(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, Message::Text);
  EXPECT_EQ(m->data, R"({"id":"r1","type":"request"})");
  m = client->next(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, Message::Binary);
  EXPECT_EQ(m->data, "\x02s1payload"s);
  EXPECT_FALSE(client->next(100ms));
  // Protocol pings and JSON pings are counted apart.
  EXPECT_EQ(client->pingFramesSeen(), 2);
  EXPECT_EQ(client->pingMessagesSeen(), 1);

  // With both answers off, pings are delivered as messages instead, while the counters and the
  // payload list keep growing.
  client->setAnswerPingFrames(false);
  client->setAnswerPingMessages(false);
  peer.send(ws::encodeFrame(ws::opcode::ping, "hb") +
            ws::encodeFrame(ws::opcode::text, R"({"type":"ping"})"));
  m = client->next(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, Message::Ping);
  EXPECT_EQ(m->data, "hb");
  m = client->next(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, Message::Text);
  EXPECT_EQ(m->data, R"({"type":"ping"})");
  // Nothing is sent in reply, so the server sees no frame within 200 ms.
  EXPECT_FALSE(peer.readFrame(200ms)) << "answered although switched off";
  EXPECT_EQ(client->pingFramesSeen(), 3);
  EXPECT_EQ(client->pingMessagesSeen(), 2);
  EXPECT_EQ(client->pingPayloads(), (std::vector<std::string>{"hb", "probe", "hb"}));

  // Back on, and the client's own frames reach the server intact.
  client->setAnswerPingFrames(true);
  peer.sendFrame(ws::opcode::ping, "again");
  auto pong = peer.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "again");
  // The JSON arrives with id before type, as the expected payload shows.
  ASSERT_TRUE(client->sendJson({{"type", "pong"}, {"id", "x"}}));
  // 70000 bytes exceed 65535, so the frame needs the 64-bit length form, and it must still arrive
  // whole.
  ASSERT_TRUE(client->sendBinary(std::string(70000, 'b')));
  const auto json = peer.readFrame();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->payload, R"({"id":"x","type":"pong"})");
  const auto big = peer.readFrame();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->opcode, ws::opcode::binary);
  EXPECT_EQ(big->payload, std::string(70000, 'b'));
}

TEST(WsClient, CloseFramesAreEchoedAndSeen) {
  struct Case {
    std::string payload;
    int code;
    std::string reason;
    std::string echo;
  };
  // An empty close payload reports 1005, meaning no status code was present, and is echoed empty;
  // the other echoes are expected to be two bytes long, without the reason.
  const Case cases[] = {
      {ws::encodeClosePayload(4008, "Heartbeat timeout"), 4008, "Heartbeat timeout", "\x0f\xa8"s},
      {ws::encodeClosePayload(4009, "Replaced by newer connection (same client)"), 4009,
       "Replaced by newer connection (same client)", "\x0f\xa9"s},
      {"", 1005, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ScriptedServer server;
    auto [client, peer] = connectAccepted(server);
    ASSERT_TRUE(client->greeting());
    // A message sent before the close; waitClosed must pass over it and return the close.
    peer.sendFrame(ws::opcode::text, R"({"type":"request"})");
    peer.sendFrame(ws::opcode::close, c.payload);
    const auto closed = client->waitClosed(5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, Message::Close);
    EXPECT_EQ(closed->closeCode, c.code);
    EXPECT_EQ(closed->closeReason, c.reason);
    const auto echo = peer.readFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->opcode, ws::opcode::close);
    EXPECT_EQ(echo->payload, c.echo);
    peer.fd = Fd();  // the server closes the connection
    // After the server closes, the end comes as Eof with no error, a clean shutdown.
    const auto end = client->next(5s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, Message::Eof);
    EXPECT_EQ(end->error, "");
  }
}

TEST(WsClient, ProtocolViolationsFailTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    int closeCode;
  };
  // Each case breaks a framing rule the client must enforce, as the names say, and each must draw
  // a 1002 close.
  const Case cases[] = {
      {"reserved opcode", "\x83\x01x"s, 1002},
      {"fragmented ping", "\x09\x01x"s, 1002},
      {"masked frame from the server",
       ws::encodeFrame(ws::opcode::text, "x", {.mask = ws::MaskKey{1, 2, 3, 4}}), 1002},
      {"continuation without a message", "\x80\x01x"s, 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    auto [client, peer] = connectAccepted(server);
    ASSERT_TRUE(client->greeting());
    peer.send(c.bytes);
    const auto closing = peer.readFrame();
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->opcode, ws::opcode::close);
    const auto payload = ws::parseClosePayload(closing->payload);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->code, c.closeCode);
    // After its close frame, the client must close its own side, which the server sees as FIN.
    EXPECT_EQ(peer.readEnd(), 0) << "the failed connection was left open";
    const auto end = client->waitClosed(5s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, Message::Eof);
    // A failed connection ends with an error text, unlike a clean close.
    EXPECT_FALSE(end->error.empty());
  }
}

TEST(WsClient, StopsReadingAndResetsOnRequest) {
  ScriptedServer server;
  auto [client, peer] = connectAccepted(server);
  ASSERT_TRUE(client->greeting());
  // After stopReading the ping gets no pong, no message comes out and no ping is counted.
  client->stopReading();
  peer.sendFrame(ws::opcode::ping, "hb");
  EXPECT_FALSE(peer.readFrame(300ms)) << "a stopped reader still answered";
  EXPECT_FALSE(client->next(100ms));
  EXPECT_EQ(client->pingFramesSeen(), 0);
  // Writing still works while reading is stopped.
  ASSERT_TRUE(client->sendText("still here"));
  const auto text = peer.readFrame();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->payload, "still here");

  // A reset even with nothing left unread (which alone would make the kernel send one).
  auto [fresh, freshPeer] = connectAccepted(server);
  ASSERT_TRUE(fresh->greeting());
  // The second connection comes from a new serve task on the same listener; the abrupt close must
  // reach the server as ECONNRESET, and the client can no longer send after it.
  fresh->closeAbruptly();
  EXPECT_EQ(freshPeer.readEnd(), ECONNRESET);
  EXPECT_FALSE(fresh->sendText("after the reset"));
}

TEST(WsClient, DestroyedMidReadAndMidWrite) {
  ScriptedServer server;
  auto [client, peer] = connectAccepted(server, {.recvBufferBytes = 4096});
  ASSERT_TRUE(client->greeting());
  // The server reads nothing: a large write stays stuck in flight until destruction.
  auto stuck = std::async(std::launch::async,
                          [&c = *client] { return c.sendBinary(std::string(64u << 20, 'x')); });
  // The server never reads, so the 64 MiB write blocks once the socket buffers fill; data arriving
  // at the server shows the write has begun, and the sleep lets it stall.
  ASSERT_TRUE(readable(peer.fd.get(), 5s)) << "the write never started";
  std::this_thread::sleep_for(50ms);
  const auto started = std::chrono::steady_clock::now();
  client.reset();  // must return with a write and a read still pending
  // The pending write must fail rather than report success.
  EXPECT_FALSE(stuck.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Any end but a timeout: destroying the client must have closed or reset the connection.
  EXPECT_NE(peer.readEnd(), -1);
}

}  // namespace
}  // namespace rovel::test
