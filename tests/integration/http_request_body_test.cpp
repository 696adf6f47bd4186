// Request bodies at the HTTP listener: only the header is timed, the body cap is answered with
// 413 before the body is read, 100-continue is honoured, and an answer never carries a header
// or status that would break its framing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "core/http_server.hpp"
#include "support/process.hpp"

namespace rovel::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Incremented by the handler on the server thread and read by the test thread, so it is atomic;
// SetUp resets it so a test can check that refused requests never reached the handler.
std::atomic<int> handled{0};

// Five of these entries have a name or value that would break HTTP framing (a space in the name,
// an empty name, CR LF, a bare LF or a NUL in the value); only "X-Fine" is meant to reach the
// wire.
http::Headers unsafeHeaders() {
  http::Headers h;
  h.add("Bad Name", "x");
  h.add("", "empty name");
  h.add("X-Split", "a\r\nInjected: yes");
  h.add("X-Lf", "a\nInjected: yes");
  // The explicit length of 3 keeps the embedded NUL; a plain literal would end the string at it.
  h.add("X-Nul", std::string("a\0b", 3));
  h.add("X-Fine", "yes");
  return h;
}

// "/echo" answers "<method> <body size> <body>"; "/respond" and "/stream" answer with the
// status in the query ("status=N") and a mix of safe and unsafe headers.
asio::awaitable<void> echoHandler(http::Exchange& ex) {
  // Counted before any branching, so every request handed to the handler is counted whatever its
  // path.
  ++handled;
  const auto& req = ex.request();
  auto path = req.path();
  if (path == "/respond" || path == "/stream") {
    // Everything after the first seven characters of the query is parsed, so "status=201" gives
    // 201 and "status=-1" gives -1; std::stoi throws if no number follows.
    int status = std::stoi(std::string(req.query().substr(std::string_view("status=").size())));
    if (path == "/respond") {
      http::Response r;
      r.status = status;
      r.headers = unsafeHeaders();
      r.body = "whole";
      (void)co_await ex.respond(std::move(r));
    } else {
      (void)co_await ex.startStream(status, unsafeHeaders());
      (void)co_await ex.writeChunk("piece");
      (void)co_await ex.endStream();
    }
    co_return;
  }
  // Any other path echoes the request; a GET without a body gives "GET 0 " with a trailing space,
  // which the timeout test waits for.
  http::Response r;
  r.body = req.method + " " + std::to_string(req.body.size()) + " " + req.body;
  (void)co_await ex.respond(std::move(r));
}

// A raw client socket, so that the test decides exactly when each byte is sent.
struct Client {
  explicit Client(int port) : fd(connectLoopback(port)) {}
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // Copying is deleted so that two objects never close the same descriptor.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view text) {
    // MSG_NOSIGNAL makes a send to a connection the server has already closed return an error
    // instead of raising SIGPIPE in the test process; a short send fails the assertion.
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Reads until `text` has arrived (or the connection ends / 5 s pass); returns all read.
  const std::string& readUntil(std::string_view text) {
    // The search covers everything read so far, and bytes past the text stay in got; the loop also
    // ends when recv returns 0 (peer closed) or a negative value.
    while (got.find(text) == std::string::npos && readSome() > 0) {
    }
    return got;
  }
  // Reads everything; true when the server closed the connection (not a timeout).
  bool readToEnd() {
    ssize_t n;
    while ((n = readSome()) > 0) {
    }
    // Only a recv result of 0, an orderly close, gives true; an error or a timeout leaves a
    // negative n.
    return n == 0;
  }
  // True when nothing arrives for `wait`.
  bool quietFor(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    // poll returns 0 only when the wait runs out with nothing readable; data or a close by the
    // server both count as readable and make this false.
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }
  ssize_t readSome() {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    return n;
  }

  int fd;
  std::string got;
};

class HttpRequestBodyTest : public ::testing::Test {
 protected:
  // The header timeout of 1 s, the idle timeout of 2 s and the body cap of 1000 bytes are the
  // numbers the tests' sleeps, windows and body sizes are built around.
  void SetUp() override {
    handled = 0;
    http::ServerOptions options;
    options.headerTimeout = 1s;
    options.idleTimeout = 2s;
    options.bodyLimit = 1000;
    // Failures arrive on the io_context thread while TearDown reads them on the test thread, hence
    // the mutex.
    options.onTaskFailure = [this](std::string_view what) {
      std::lock_guard lock(mu_);
      failures_.emplace_back(what);
    };
    server_ = std::make_unique<http::Server>(io_.get_executor(), echoHandler, options);
    // Port 0 lets the system pick a free port; port() reads the chosen one back.
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).ok());
    asio::co_spawn(server_->executor(), server_->serve(), asio::detached);
    // The server runs on its own thread so that the test thread can block in raw socket calls.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The loop is stopped before the join, because the accepting server would otherwise keep run()
    // from returning.
    io_.stop();
    thread_.join();
    // gtest streams the message only when the expectation fails, so front() is only called on a
    // non-empty vector.
    EXPECT_TRUE(failures_.empty()) << failures_.front();
  }

  int port() const { return server_->port(); }

  asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> failures_;
};

// The limit named in the message matches options.bodyLimit above.
const std::string kTooLarge =
    "{\"error\":\"Request Entity Too Large\",\"message\":\"request body exceeds the limit of 1000 "
    "bytes\"}\n";
const std::string kExpectationFailed = "{\"error\":\"Expectation Failed\"}\n";

// Frames n copies of c as one chunk: hex size line, data, CRLF; chunk(600, 'b') starts with
// "258\r\n".
std::string chunk(std::size_t n, char c) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size + std::string(n, c) + "\r\n";
}

TEST_F(HttpRequestBodyTest, ContinueComesAfterTheWholeHeaderAndTheAnswerAfterTheBody) {
  Client c(port());
  // The header is left unfinished, so no 100 Continue may be sent yet; the mixed case checks that
  // the expectation is matched without regard to case.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n");
  EXPECT_TRUE(c.quietFor(200ms)) << c.got;
  c.send("Content-Length: 1000\r\n\r\n");
  // The interim answer must be exactly the status line and the blank line, with nothing after it.
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(c.quietFor(200ms)) << c.got;
  // The handler must not have run while the body is still owed.
  EXPECT_EQ(handled.load(), 0);

  c.send(std::string(1000, 'a'));  // exactly the cap
  const auto& got = c.readUntil("POST 1000 a");
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with(std::string(1000, 'a'))) << got;
}

TEST_F(HttpRequestBodyTest, RefusedRequestsAreAnsweredAndTheConnectionCloses) {
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string body;
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  // Over the cap by one, the largest value an unsigned 64-bit length can hold, and 600 + 600 =
  // 1200 chunked bytes; the other cases carry an expectation other than 100-continue.
  const Case cases[] = {
      // No body is sent: the answer must not wait for it.
      {"length over the cap", post + "Content-Length: 1001\r\n\r\n", "HTTP/1.1 413 ", kTooLarge},
      {"length over the cap, continue wanted",
       post + "Expect: 100-continue\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.1 413 ", kTooLarge},
      {"largest length", post + "Content-Length: 18446744073709551615\r\n\r\n", "HTTP/1.1 413 ",
       kTooLarge},
      {"chunks growing past the cap",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunk(600, 'b') + chunk(600, 'b') +
           "0\r\n\r\n",
       "HTTP/1.1 413 ", kTooLarge},
      {"unknown expectation", post + "Expect: faster\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 417 ", kExpectationFailed},
      {"unknown expectation beside continue",
       post + "Expect: 100-continue\r\nExpect: faster\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 417 ", kExpectationFailed},
      {"unknown expectation without a body", "GET /echo HTTP/1.1\r\nHost: x\r\nExpect: x\r\n\r\n",
       "HTTP/1.1 417 ", kExpectationFailed},
  };
  // Each case gets its own connection, since every refusal must close the one it came on.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    c.send(tc.request);
    EXPECT_TRUE(c.readToEnd()) << "connection left open: " << c.got;
    EXPECT_TRUE(c.got.starts_with(tc.statusLine)) << c.got;
    EXPECT_NE(c.got.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << c.got;
    EXPECT_NE(c.got.find("\r\nConnection: close\r\n"), std::string::npos) << c.got;
    EXPECT_TRUE(c.got.ends_with("\r\n\r\n" + tc.body)) << c.got;
    // A refused request must not first invite the body with an interim answer.
    EXPECT_EQ(c.got.find("100 Continue"), std::string::npos) << c.got;
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(HttpRequestBodyTest, BodiesWithinTheCapAreServedWithoutAnUndueInterimAnswer) {
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  // HTTP/1.0 has no interim answers, a zero length leaves no body to invite, and 400 + 600 chunked
  // bytes land exactly on the cap; each case ends with a close so readToEnd returns.
  const Case cases[] = {
      {"HTTP/1.0 ignores continue",
       "POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.0 200 OK\r\n"},
      {"continue without a body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       "\r\n\r\nPOST 0 "},
      {"chunks up to the cap",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           chunk(400, 'c') + chunk(600, 'c') + "0\r\n\r\n",
       "\r\n\r\nPOST 1000 ccc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    c.send(tc.request);
    EXPECT_TRUE(c.readToEnd()) << c.got;
    EXPECT_NE(c.got.find(tc.want), std::string::npos) << c.got;
    EXPECT_EQ(c.got.find("100 Continue"), std::string::npos) << c.got;
  }
}

TEST_F(HttpRequestBodyTest, BodySlowerThanTheHeaderTimeoutIsStillServed) {
  Client c(port());
  // Sends the header and two of the five body bytes; the 1.5 s pause is past the 1 s header
  // timeout but short of the 2 s idle timeout.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhe");
  std::this_thread::sleep_for(1500ms);
  c.send("llo");
  const auto& got = c.readUntil("POST 5 hello");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("POST 5 hello")) << got;
}

TEST_F(HttpRequestBodyTest, WaitingForAHeaderIsStillTimed) {
  struct Case {
    const char* name;
    bool servedFirst;  // an idle kept-alive connection, or a header that never ends
    std::chrono::milliseconds timeout;
  };
  // A kept-alive connection waiting for its next request is bounded by the 2 s idle timeout, and a
  // header that never ends by the 1 s header timeout.
  const Case cases[] = {
      {"idle keep-alive", true, 2000ms},
      {"unfinished first header", false, 1000ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    if (tc.servedFirst) {
      c.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
      // The answer is read so that the connection is idle before the timing starts.
      c.readUntil("GET 0 ");
    } else {
      c.send("GET /echo HTTP/1.1\r\nHost: x\r\n");
    }
    auto start = Clock::now();
    EXPECT_TRUE(c.readToEnd()) << c.got;
    auto waited = Clock::now() - start;
    // The window allows 200 ms early and 1.5 s late around the expected close.
    EXPECT_GE(waited, tc.timeout - 200ms);
    EXPECT_LT(waited, tc.timeout + 1500ms);
  }
}

TEST_F(HttpRequestBodyTest, AnswersCarryOnlyWritableHeadersAndStatuses) {
  struct Case {
    const char* target;
    std::string statusLine;
    std::string end;
  };
  // 1000, -1, 99 and 4096 fall outside the three-digit range 100 to 999 and must come back as 500;
  // the streamed end is a 5-byte chunk followed by the terminating chunk.
  const Case cases[] = {
      {"/respond?status=201", "HTTP/1.1 201 Created\r\n", "\r\n\r\nwhole"},
      {"/stream?status=202", "HTTP/1.1 202 Accepted\r\n", "5\r\npiece\r\n0\r\n\r\n"},
      {"/respond?status=1000", "HTTP/1.1 500 Internal Server Error\r\n", "\r\n\r\nwhole"},
      {"/respond?status=-1", "HTTP/1.1 500 Internal Server Error\r\n", "\r\n\r\nwhole"},
      {"/respond?status=99", "HTTP/1.1 500 Internal Server Error\r\n", "\r\n\r\nwhole"},
      {"/stream?status=4096", "HTTP/1.1 500 Internal Server Error\r\n", "5\r\npiece\r\n0\r\n\r\n"},
  };
  // One connection throughout: a bad answer must leave it usable.
  Client c(port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    // got is cleared before each request so that every check sees only the current answer on the
    // shared connection.
    c.got.clear();
    c.send(std::string("GET ") + tc.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto& got = c.readUntil(tc.end);
    EXPECT_TRUE(got.starts_with(tc.statusLine)) << got;
    EXPECT_TRUE(got.ends_with(tc.end)) << got;
    EXPECT_NE(got.find("\r\nX-Fine: yes\r\n"), std::string::npos) << got;
    for (const char* leaked : {"Bad Name", "empty name", "Injected", "X-Split", "X-Lf", "X-Nul"}) {
      EXPECT_EQ(got.find(leaked), std::string::npos) << leaked << " in " << got;
    }
  }
}

}  // namespace
}  // namespace rovel::test
