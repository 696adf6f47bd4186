// Answers written in pieces by the HTTP listener: each piece reaches the client at once, the
// framing leaves a kept-alive connection usable, and an aborted answer cannot pass as whole.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "core/http_server.hpp"
#include "support/process.hpp"

namespace rovel::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Set by the test thread and polled by the handler on the server thread.
std::atomic<bool> firstPieceSeen{false};

// Polls every 10 ms, at most 500 times (about 5 s), and returns early once the flag is set; the
// timer wait keeps the server's thread free while it waits.
asio::awaitable<void> waitForFlag() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 500 && !firstPieceSeen.load(); ++i) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> streamingHandler(http::Exchange& ex) {
  http::Headers h;
  h.add("Content-Type", "text/event-stream");
  h.add("Content-Length", "999");  // a streamed answer has no length
  auto path = std::string(ex.request().path());
  (void)co_await ex.startStream(200, h);
  (void)co_await ex.writeChunk("first piece|");
  // After one piece, "/abort" gives up the stream without ending it.
  if (path == "/abort") {
    ex.abortStream();
    co_return;
  }
  if (path == "/wait") co_await waitForFlag();
  (void)co_await ex.writeChunk("second piece");
  (void)co_await ex.endStream();
}

class HttpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    firstPieceSeen = false;
    // No options are passed, so the server's defaults apply here.
    server_ = std::make_unique<http::Server>(io_.get_executor(), streamingHandler);
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).ok());
    asio::co_spawn(server_->executor(), server_->serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    fd_ = connectLoopback(server_->port());
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // The client socket is closed before the loop is stopped.
    if (fd_ >= 0) ::close(fd_);
    io_.stop();
    thread_.join();
  }

  void send(const std::string& text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Reads until `text` has arrived (or the connection ends / 5 s pass); returns all read.
  std::string readUntil(const std::string& text) {
    while (buffer_.find(text) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return buffer_;
  }
  // Reads one byte; true only on an orderly close, false on data or an error.
  bool closedByServer() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int fd_ = -1;
  std::string buffer_;
};

TEST_F(HttpStreamTest, PiecesArriveAsWrittenAndTheConnectionStaysUsable) {
  send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // The chunk data is followed by CRLF, so waiting for "|\r\n" means the whole first chunk has
  // arrived.
  auto got = readUntil("first piece|\r\n");
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
  // The second piece is only written once the first has been seen here.
  EXPECT_EQ(got.find("second piece"), std::string::npos);
  // Lets the waiting handler write its second piece.
  firstPieceSeen = true;
  got = readUntil("0\r\n\r\n");
  // "c" is the hex length 12 of "second piece", followed by the terminating zero-length chunk.
  EXPECT_TRUE(got.ends_with("c\r\nsecond piece\r\n0\r\n\r\n")) << got;

  buffer_.clear();
  // A second request on the same connection shows the chunked framing ended cleanly; a HEAD answer
  // carries no body.
  send("HEAD /again HTTP/1.1\r\nHost: x\r\n\r\n");
  got = readUntil("\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("piece"), std::string::npos) << got;
}

TEST_F(HttpStreamTest, Http10BodyEndsWithTheConnection) {
  // HTTP/1.0 cannot use chunked framing, so the pieces are sent raw and the close marks the end.
  send("GET /plain HTTP/1.0\r\n\r\n");
  auto got = readUntil("second piece");
  EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nfirst piece|second piece")) << got;
  EXPECT_TRUE(closedByServer());
}

TEST_F(HttpStreamTest, AbortedAnswerEndsWithoutTheLastChunk) {
  send("GET /abort HTTP/1.1\r\nHost: x\r\n\r\n");
  // "never" does not appear, so this reads until the server closes or recv fails.
  auto got = readUntil("never");
  EXPECT_NE(got.find("first piece|"), std::string::npos) << got;
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace rovel::test
