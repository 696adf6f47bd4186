// The visitor client against a scripted loopback server: canned answers, written whole and
// byte by byte, must come out exactly as framed, and a body that did not end properly must
// never pass as complete.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "support/visitor.hpp"

namespace rovel::test {
namespace {

using namespace std::chrono_literals;

// The server's end of the one accepted connection.
struct Conn {
  int fd = -1;
  std::string in;   // received and not yet expected
  std::string all;  // everything received

  // Reads until `needle` has arrived and drops everything up to it; false on timeout or EOF.
  bool expect(std::string_view needle) {
    // Searches the buffer before polling, so a needle that arrived along with earlier data is
    // found without waiting for more; each recv appends to both buffers, but only `in` is trimmed.
    for (;;) {
      if (auto at = in.find(needle); at != std::string::npos) {
        // Drops the needle too, so the next expect starts right after it: with "a\r\n\r\nb"
        // buffered, expecting "\r\n\r\n" leaves "b".
        in.erase(0, at + needle.size());
        return true;
      }
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      // Gives up after 5 s with no data, or when poll fails.
      if (::poll(&p, 1, 5000) != 1) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is the peer's orderly close and a negative count is a receive error; either one ends
      // the wait.
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      all.append(buf, static_cast<std::size_t>(n));
    }
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return, so SIGPIPE does not kill the
  // test process.
  void write(std::string_view bytes) const { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // One byte per segment, so every boundary inside the answer lands between two reads.
  void trickle(std::string_view bytes) const {
    // TCP_NODELAY stops Nagle's algorithm from holding back later one-byte sends until earlier
    // ones are acknowledged, which would merge them into larger segments.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (char c : bytes) {
      ::send(fd, &c, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100us);
    }
  }
  // Holds the connection until the visitor closes it (or 5 s pass).
  void untilClosed() {
    // Each newline just keeps the loop going; it ends when expect fails, that is on the visitor's
    // close or after 5 s without data.
    while (expect("\n")) {
    }
  }
  void reset() {
    // Linger on with a zero timeout makes the later close() in the server thread discard unsent
    // data and send a reset instead of a FIN; the option only acts at that close.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
};

// Accepts one connection on an ephemeral loopback port and runs `script` on it.
class ScriptedServer {
 public:
  // Binds to port zero, left by the zeroed sockaddr, so the kernel picks a free port, which
  // getsockname then reports; a backlog of 1 covers the single connection.
  explicit ScriptedServer(std::function<void(Conn&)> script)
      : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listener_);
      throw std::runtime_error("loopback listener failed");
    }
    port_ = ntohs(addr.sin_port);
    // The thread owns the script: it waits up to 5 s for a client and returns without running the
    // script if none connects; otherwise it closes the accepted socket after the script, which is
    // where a reset set by Conn::reset takes effect.
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      Conn conn;
      conn.fd = ::accept(listener_, nullptr, nullptr);
      script(conn);
      ::close(conn.fd);
    });
  }
  // Joins before closing the listener, since the thread still polls and accepts on it.
  ~ScriptedServer() {
    finish();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Lets a test join early, so state the script wrote, such as a captured request, can be read
  // without racing the thread; a second call, as from the destructor, does nothing because the
  // thread is no longer joinable.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int listener_;
  int port_ = 0;
  std::thread thread_;
};

// How the server ends the connection after writing: wait for the visitor to close it, close with a
// FIN, or close with a reset.
enum class End { keepOpen, close, reset };

// One scripted answer and the parse expected from it; the defaulted fields at the end let cases
// without chunking, trailers or an interim answer leave them out.
struct Canned {
  const char* name;
  std::string wire;
  End end;
  // Sends HEAD and tells read not to expect a body; the last case needs this, since its
  // Content-Length of 1234 is followed by nothing.
  bool headRequest;
  // What the visitor must make of it.
  std::string version;
  int status;
  HeaderLines headers;
  std::string body;
  bool complete;
  bool chunked = false;
  std::vector<std::string> chunks = {};
  HeaderLines trailers = {};
  bool interim100 = false;
};

// The cases show that header names keep their case and that duplicates stay separate with their
// values trimmed. A length or chunked body cut short stays incomplete, yet its partial bytes still
// land in body; in the chunked one, chunks holds only "hello". Chunk extensions are ignored, and
// the hex size A reads as the 10 bytes of ", world!!!". Trailers stay apart from headers, a
// malformed size yields no body, a close-delimited body is complete on FIN but not on a reset, and
// the 100 answer is only flagged.
const std::vector<Canned> kCanned = {
    {"length body on a kept-alive connection",
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\nset-cookie:  b=2 \r\n"
     "Content-Length: 5\r\n\r\nhello",
     End::keepOpen,
     false,
     "HTTP/1.1",
     200,
     {{"Content-Type", "text/plain"},
      {"Set-Cookie", "a=1"},
      {"set-cookie", "b=2"},
      {"Content-Length", "5"}},
     "hello",
     true},
    {"length body cut short",
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf",
     End::close,
     false,
     "HTTP/1.1",
     200,
     {{"Content-Length", "10"}},
     "half",
     false},
    {"chunked with extensions and a trailer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n"
     "A ; x=\"y\"\r\n, world!!!\r\n0\r\nX-Checksum: abc\r\n\r\n",
     End::keepOpen,
     false,
     "HTTP/1.1",
     200,
     {{"Transfer-Encoding", "chunked"}},
     "hello, world!!!",
     true,
     true,
     {"hello", ", world!!!"},
     {{"X-Checksum", "abc"}}},
    {"chunked cut short by close",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n8\r\nwor",
     End::close,
     false,
     "HTTP/1.1",
     200,
     {{"Transfer-Encoding", "chunked"}},
     "hellowor",
     false,
     true,
     {"hello"}},
    {"malformed chunk size",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5zz\r\nhello\r\n0\r\n\r\n",
     End::keepOpen,
     false,
     "HTTP/1.1",
     200,
     {{"Transfer-Encoding", "chunked"}},
     "",
     false,
     true},
    {"close-delimited body",
     "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end",
     End::close,
     false,
     "HTTP/1.0",
     200,
     {{"Content-Type", "text/plain"}},
     "until the end",
     true},
    {"close-delimited body ended by a reset",
     "HTTP/1.0 200 OK\r\n\r\nuntil the",
     End::reset,
     false,
     "HTTP/1.0",
     200,
     {},
     "until the",
     false},
    {"100 Continue, then the answer",
     "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: "
     "2\r\n\r\nok",
     End::keepOpen,
     false,
     "HTTP/1.1",
     201,
     {{"Content-Length", "2"}},
     "ok",
     true,
     false,
     {},
     {},
     true},
    {"HEAD answer with a length but no body",
     "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n",
     End::keepOpen,
     true,
     "HTTP/1.1",
     200,
     {{"Content-Length", "1234"}},
     "",
     true},
};

// Every case runs twice, once in a single write and once a byte at a time, so the framing must not
// depend on how the bytes are split across reads.
TEST(VisitorClient, CannedAnswersComeOutAsFramed) {
  for (const bool trickled : {false, true}) {
    for (const auto& c : kCanned) {
      SCOPED_TRACE(std::string(c.name) + (trickled ? ", byte by byte" : ", in one write"));
      // The script captures c by reference; the visitor, declared after the server, is destroyed
      // first at the end of each iteration, before the server's destructor joins the thread that
      // may be waiting in untilClosed.
      ScriptedServer server([&](Conn& conn) {
        // Answers only after the whole request head has arrived.
        if (!conn.expect("\r\n\r\n")) return;
        trickled ? conn.trickle(c.wire) : conn.write(c.wire);
        if (c.end == End::keepOpen) conn.untilClosed();
        if (c.end == End::reset) conn.reset();
      });
      Visitor v(server.port());
      ASSERT_TRUE(v.sendRequest(c.headRequest ? "HEAD" : "GET", "/"));
      // Passing headRequest again lets the reader skip the body for HEAD.
      const auto a = v.read(c.headRequest, 3s);
      ASSERT_TRUE(a) << v.error();
      EXPECT_EQ(a->version, c.version);
      EXPECT_EQ(a->status, c.status);
      EXPECT_EQ(a->headers, c.headers);
      EXPECT_EQ(a->body, c.body);
      EXPECT_EQ(a->complete, c.complete) << v.error();
      EXPECT_EQ(a->chunked, c.chunked);
      EXPECT_EQ(a->chunks, c.chunks);
      EXPECT_EQ(a->trailers, c.trailers);
      EXPECT_EQ(a->interim100, c.interim100);
      // A kept-open connection must still be open after 50 ms; a closed or reset one must be seen
      // as closed within 3 s.
      EXPECT_EQ(v.waitClosed(c.end == End::keepOpen ? 50ms : 3s), c.end != End::keepOpen);
    }
  }
}

TEST(VisitorClient, PipelinedRequestsGoOutAsBuiltAndAnswersComeBackOneByOne) {
  std::string received;
  ScriptedServer server([&](Conn& conn) {
    // Waits for the third request, the last one sent, so that conn.all then holds all three
    // exactly as they went out.
    if (!conn.expect("DELETE /c HTTP/1.1\r\n\r\n")) return;
    received = conn.all;
    // All three answers go out in one write, so the visitor must split them by their own framing:
    // a length, a chunked body whose coding list ends in chunked, and a 204 with no body.
    conn.write(
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA"
        "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nB\r\n0\r\n\r\n"
        "HTTP/1.1 204 No Content\r\n\r\n");
    conn.untilClosed();
  });
  {
    // The inner scope ends the visitor's lifetime before finish() joins the thread waiting in
    // untilClosed.
    Visitor v(server.port());
    ASSERT_TRUE(v.sendRequest("GET", "/a?b=c", {{"Cookie", "a=b"}, {"Accept", "*/*"}}));
    ASSERT_TRUE(v.sendRequest("POST", "/b", {{"Host", "sub.example"}}, "x=1"));
    ASSERT_TRUE(v.send("DELETE /c HTTP/1.1\r\n\r\n"));

    const auto first = v.read(false, 3s);
    ASSERT_TRUE(first) << v.error();
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "A");
    const auto second = v.read(false, 3s);
    ASSERT_TRUE(second) << v.error();
    EXPECT_EQ(second->status, 404);
    EXPECT_EQ(second->reason, "Not Found");
    EXPECT_EQ(second->chunks, std::vector<std::string>{"B"});
    EXPECT_TRUE(second->complete);
    const auto third = v.read(false, 3s);
    ASSERT_TRUE(third) << v.error();
    EXPECT_EQ(third->status, 204);
    EXPECT_TRUE(third->complete);
    // Nothing is left unread, so a short read fails and reports a timeout.
    EXPECT_FALSE(v.read(false, 50ms)) << "nothing more was sent";
    EXPECT_EQ(v.error(), "timeout");
  }
  // Joining first makes the script's write to received visible here.
  server.finish();
  EXPECT_EQ(received,
            "GET /a?b=c HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: a=b\r\nAccept: */*\r\n\r\n"
            "POST /b HTTP/1.1\r\nHost: sub.example\r\nContent-Length: 3\r\n\r\nx=1"
            "DELETE /c HTTP/1.1\r\n\r\n");
}

// Each piece is released only once the visitor asks for it ("go1", "go2", ...), so a read
// that times out halfway through a chunk must leave it whole for the next one.
TEST(VisitorClient, StreamedChunksArriveOneByOneAndSurviveTimeouts) {
  // Each write is held back until the matching goN arrives on the same connection as the request.
  ScriptedServer server([](Conn& conn) {
    if (!conn.expect("\r\n\r\n")) return;
    conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    if (!conn.expect("go1")) return;
    conn.write("6\r\nsec");
    if (!conn.expect("go2")) return;
    conn.write("ond\r\n0\r\n\r\n");
    conn.expect("go3");
  });
  Visitor v(server.port());
  ASSERT_TRUE(v.sendRequest("GET", "/events"));
  // Reads only the status line and headers; complete is false because the body is still to come.
  const auto head = v.readHead(3s);
  ASSERT_TRUE(head) << v.error();
  EXPECT_TRUE(head->chunked);
  EXPECT_FALSE(head->complete);
  EXPECT_EQ(v.readChunk(3s), "first");
  // Only the first chunk has been released, so this read times out.
  EXPECT_EQ(v.readChunk(50ms), std::nullopt);
  EXPECT_EQ(v.error(), "timeout");

  ASSERT_TRUE(v.send("go1"));
  // The size line and "sec" have arrived, but the chunk is 6 bytes long; the partial data must
  // stay buffered so the read after go2 returns the chunk whole.
  EXPECT_EQ(v.readChunk(200ms), std::nullopt) << "half a chunk is not a chunk";
  ASSERT_TRUE(v.send("go2"));
  EXPECT_EQ(v.readChunk(3s), "second");
  // The zero-size chunk ends the body and reads as an empty string, on every later call as well.
  EXPECT_EQ(v.readChunk(3s), "");
  EXPECT_EQ(v.readChunk(3s), "") << "the body stays ended";

  // The server is still waiting for go3, so the connection stays open; after go3 its script
  // returns and the thread closes the socket.
  EXPECT_FALSE(v.waitClosed(50ms));
  ASSERT_TRUE(v.send("go3"));
  EXPECT_TRUE(v.waitClosed(3s));
  // With the connection closed, a further read fails with that error.
  EXPECT_FALSE(v.read(false, 3s));
  EXPECT_EQ(v.error(), "connection closed");
}

}  // namespace
}  // namespace rovel::test
