/*
 * Accepts TCP connections and runs one coroutine per connection on its own strand, reading
 * requests with Beast and handing each to the handler through a BeastExchange that writes whole,
 * streamed or refused answers. serve() registers each Conn in the Impl's mutex-guarded set before
 * spawning runConn, and the set loses it when runConn ends or when an exchange upgrades it to a
 * WebSocket. The idle flag marks a connection waiting for its next request header; shutdown() sets
 * shuttingDown, closes the acceptor, and repeatedly closes idle connections until the set is empty
 * or the deadline passes.
 */
#include "core/http_server.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>

namespace rovel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
// Makes each awaited operation return its error code in a tuple instead of throwing, so every
// failure here is checked by hand.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Written raw after the header when the client sent Expect: 100-continue, before any body byte is
// read.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long a refused body may still be read and thrown away before the connection closes.
constexpr std::chrono::seconds kDrainTime{1};

// State shared between a connection's coroutine and shutdown: idle is true while the coroutine
// waits for a request header, and closeIdle reads it from another thread.
struct Conn {
  explicit Conn(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::atomic<bool> idle{true};
};

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Beast throws on a status it cannot write; a bad one is the caller's bug, not the peer's.
unsigned writableStatus(int status) {
  // E.g. 42 or 1000 become 500; 100 through 999 pass unchanged.
  return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500;
}

// Answers that never carry a body (RFC 9110 6.4.1): writing one would be read as the start
// of the next answer on a kept-alive connection.
bool bodyless(unsigned status) {
  // E.g. 101, 204 and 304 count as bodyless; 200 and 404 do not.
  return status < 200 || status == 204 || status == 304;
}

// Leaves out a header that could split or forge the header block and, for an answer whose
// framing is ours (streamed in pieces), the caller's own framing headers.
void insertWritable(bhttp::fields& to, const Headers& from, bool skipFraming) {
  for (const auto& h : from) {
    // A non-token name or a value with CR, LF or NUL is dropped silently rather than failing the
    // answer.
    if (!isToken(h.name) || !isSafeHeaderValue(h.value)) continue;
    if (skipFraming &&
        (iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding"))) {
      continue;
    }
    // insert appends, so repeated names such as several Set-Cookie fields all go out.
    to.insert(h.name, h.value);
  }
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, Handler h, ServerOptions o)
      : executor(std::move(ex)),
        acceptor(asio::make_strand(executor)),
        handler(std::move(h)),
        options(o) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  Handler handler;
  ServerOptions options;
  std::atomic<bool> shuttingDown{false};
  std::mutex mu;  // guards conns
  std::set<std::shared_ptr<Conn>> conns;

  // The shutdown is posted to each connection's own executor so its stream is touched on its
  // strand; the lock is held only while posting. Shutting down and cancelling makes the pending
  // header read fail, which ends that runConn loop.
  void closeIdle() {
    std::lock_guard lock(mu);
    for (const auto& c : conns) {
      if (c->idle.load()) {
        asio::post(c->stream.get_executor(), [c] {
          beast::error_code ignored;
          c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
          c->stream.cancel();
        });
      }
    }
  }
  std::size_t connCount() {
    std::lock_guard lock(mu);
    return conns.size();
  }
};

namespace {

// An Exchange over one Beast connection; its flags are read by runConn after the handler returns
// to decide whether the connection may take another request.
class BeastExchange final : public Exchange {
 public:
  BeastExchange(Server::Impl& server, const std::shared_ptr<Conn>& conn, Request req,
                bool keepAlive)
      : server_(server),
        connPtr_(conn),
        conn_(*conn),
        req_(std::move(req)),
        keepAlive_(keepAlive) {}

  const Request& request() const override { return req_; }
  bool responded() const override { return responded_; }
  bool failed() const { return failed_; }
  bool upgraded() const { return upgraded_; }
  // A streamed answer whose body was never finished: the connection cannot carry another.
  bool unfinished() const { return streaming_ && !ended_; }

  // Sends the status line and headers at once with an empty body type; preset headers go first,
  // then the caller's, both without framing headers so the framing chosen here wins. E.g. status
  // 200 over HTTP/1.1 gets chunked framing and keeps the request's keep-alive, while over HTTP/1.0
  // the connection is marked to close because its end ends the body.
  asio::awaitable<Status> startStream(int status, Headers headers) override {
    responded_ = true;
    streaming_ = true;
    bhttp::response<bhttp::empty_body> res;
    const unsigned code = writableStatus(status);
    res.result(code);
    res.version(req_.version);
    insertWritable(res, preset_, true);
    insertWritable(res, headers, true);
    const bool noBody = bodyless(code);
    // With head_ set, writeChunk and endStream write nothing: a HEAD answer or bodyless status has
    // headers only.
    head_ = req_.method == "HEAD" || noBody;
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    chunked_ = req_.version >= 11;
    if (noBody) {
      res.keep_alive(keepAlive_);
    } else if (chunked_) {
      res.chunked(true);
      res.keep_alive(keepAlive_);
    } else {
      keepAlive_ = false;
      res.keep_alive(false);
    }
    // A stream may last long, so any header or idle deadline still set on the stream is cleared.
    conn_.stream.expires_never();
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    auto [ec, n] = co_await bhttp::async_write_header(conn_.stream, sr, use_tuple);
    (void)n;
    if (ec) {
      failed_ = true;
      co_return makeError(ec.message());
    }
    co_return Status{};
  }

  asio::awaitable<Status> writeChunk(std::string_view data) override {
    if (failed_) co_return makeError("connection closed");
    // An empty piece is skipped because in chunked encoding a zero-length chunk marks the end of
    // the body.
    if (head_ || data.empty()) co_return Status{};
    beast::error_code ec;
    if (chunked_) {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          conn_.stream, bhttp::make_chunk(asio::const_buffer(data.data(), data.size())), use_tuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          conn_.stream, asio::const_buffer(data.data(), data.size()), use_tuple);
    }
    if (ec) {
      failed_ = true;
      co_return makeError(ec.message());
    }
    co_return Status{};
  }

  asio::awaitable<Status> endStream() override {
    ended_ = true;
    if (failed_) co_return makeError("connection closed");
    // Without chunks there is no terminator to write; failed_ makes runConn close the connection,
    // which is what ends an HTTP/1.0 body.
    if (head_ || !chunked_) {
      if (!chunked_) failed_ = true;  // the connection's end is the body's end
      co_return Status{};
    }
    auto [ec, n] = co_await asio::async_write(conn_.stream, bhttp::make_chunk_last(), use_tuple);
    (void)n;
    if (ec) {
      failed_ = true;
      co_return makeError(ec.message());
    }
    co_return Status{};
  }

  // Closing both directions without a final chunk lets the visitor see a truncated answer; failed_
  // makes runConn stop instead of reading another request.
  void abortStream() override {
    failed_ = true;
    beast::error_code ignored;
    conn_.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // The connection leaves the set before its socket is released, so shutdown stops waiting for it
  // and closeIdle no longer touches it; runConn returns at once on upgraded().
  asio::awaitable<Result<std::shared_ptr<WebSocket>>> upgradeWebSocket(
      WebSocketOptions options) override {
    responded_ = true;
    upgraded_ = true;
    {
      std::lock_guard lock(server_.mu);
      server_.conns.erase(connPtr_);
    }
    // release_socket moves the socket out of the Beast stream; whatever acceptWebSocket returns,
    // this exchange no longer owns the connection.
    co_return co_await acceptWebSocket(conn_.stream.release_socket(), req_, options);
  }

  // For HEAD the Content-Length of the real body is still sent but the body is not: e.g. a HEAD
  // whose body is 120 bytes answers with Content-Length: 120 and nothing after the header.
  asio::awaitable<Status> respond(Response r) override {
    responded_ = true;
    bhttp::response<bhttp::string_body> res;
    const unsigned code = writableStatus(r.status);
    res.result(code);
    res.version(req_.version);
    insertWritable(res, preset_, false);
    insertWritable(res, r.headers, false);
    res.keep_alive(keepAlive_);
    const bool noBody = bodyless(code);
    bool head = req_.method == "HEAD";
    if (!noBody) res.content_length(r.body.size());
    if (!head && !noBody) res.body() = std::move(r.body);
    conn_.stream.expires_never();
    bhttp::response_serializer<bhttp::string_body> sr{res};
    // split(true) lets the serializer stop after the header, so async_write_header sends nothing
    // more.
    if (head) sr.split(true);
    beast::error_code ec;
    if (head) {
      std::tie(ec, std::ignore) = co_await bhttp::async_write_header(conn_.stream, sr, use_tuple);
    } else {
      std::tie(ec, std::ignore) = co_await bhttp::async_write(conn_.stream, sr, use_tuple);
    }
    if (ec) {
      failed_ = true;
      co_return makeError(ec.message());
    }
    co_return Status{};
  }

 private:
  Server::Impl& server_;
  // A reference to the caller's shared_ptr, used to erase that entry from the set on upgrade.
  const std::shared_ptr<Conn>& connPtr_;
  Conn& conn_;
  Request req_;
  // The request's keep-alive decision; startStream turns it off for an HTTP/1.0 stream.
  bool keepAlive_;
  bool responded_ = false;
  bool failed_ = false;
  bool upgraded_ = false;
  bool streaming_ = false;
  bool ended_ = false;
  bool chunked_ = false;
  bool head_ = false;
};

// Copies the parsed message into the Beast-free Request, moving the body; header names keep the
// spelling the client sent.
Request toRequest(bhttp::request<bhttp::string_body>&& msg, const std::string& remote) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.version = msg.version();
  for (const auto& f : msg) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(msg.body());
  r.remoteAddr = remote;
  return r;
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// What the header alone says about reading the body.
enum class BodyGate { read, continueThenRead, tooLarge, badExpectation };

// Decides from the header alone: any Expect value other than 100-continue, in any letter case,
// yields 417 even without a body. E.g. Content-Length: 50000000 with the default limit of 33554432
// gives tooLarge; a chunked body has no length here and is capped later by body_limit.
BodyGate gateBody(const RequestParser& parser, std::uint64_t limit) {
  const auto& msg = parser.get();
  bool wantsContinue = false;
  auto [from, to] = msg.equal_range(bhttp::field::expect);
  for (auto it = from; it != to; ++it) {
    if (!iequals(it->value(), "100-continue")) return BodyGate::badExpectation;
    wantsContinue = true;
  }
  if (parser.is_done()) return BodyGate::read;  // no body
  auto length = parser.content_length();
  if (length && *length > limit) return BodyGate::tooLarge;
  // An HTTP/1.0 client cannot take an interim answer.
  return wantsContinue && msg.version() >= 11 ? BodyGate::continueThenRead : BodyGate::read;
}

// Connection: close matches the non-keep-alive exchange the refusal is written through, and
// runConn ends the connection after it.
Response refusal(BodyGate gate, std::uint64_t limit) {
  Response r;
  if (gate == BodyGate::tooLarge) {
    r.status = 413;
    r.body =
        R"({"error":"Request Entity Too Large","message":"request body exceeds the limit of )" +
        std::to_string(limit) + " bytes\"}\n";
  } else {
    r.status = 417;
    r.body = "{\"error\":\"Expectation Failed\"}\n";
  }
  r.headers.add("Content-Type", "application/json");
  r.headers.add("Connection", "close");
  return r;
}

// The client may still be sending the refused body. Closing with unread data resets the
// connection, and a reset can discard the answer before the client has read it.
asio::awaitable<void> drainRefusedBody(std::shared_ptr<Conn> conn) {
  // Closing only the sending side marks the answer complete while the client's remaining bytes are
  // still read and thrown away for up to kDrainTime.
  beast::error_code ec;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  conn->stream.expires_after(kDrainTime);
  std::array<char, 16384> scratch;
  // Ends on the expiry, end of stream or any read error.
  while (!ec) {
    std::tie(ec, std::ignore) =
        co_await conn->stream.async_read_some(asio::buffer(scratch), use_tuple);
  }
}

// Serves requests on one connection in turn until a read error, a refusal, a non-keep-alive
// request, an upgrade or shutdown. The first header wait uses headerTimeout and later ones
// idleTimeout; zero removes the limit.
asio::awaitable<void> runConn(std::shared_ptr<Server::Impl> impl, std::shared_ptr<Conn> conn) {
  beast::error_code ec;
  auto remoteEp = conn->stream.socket().remote_endpoint(ec);
  std::string remote = ec ? std::string() : endpointText(remoteEp);
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // Marked idle before shuttingDown is checked, so a shutdown that begins just after the check
    // still finds this connection idle and closes it.
    conn->idle.store(true);
    if (impl->shuttingDown.load()) break;
    RequestParser parser;
    // The cap is checked once the header is in, so that a refusal can be answered.
    parser.body_limit(boost::none);
    auto wait = first ? impl->options.headerTimeout : impl->options.idleTimeout;
    if (wait.count() > 0) {
      conn->stream.expires_after(wait);
    } else {
      conn->stream.expires_never();
    }
    std::tie(ec, std::ignore) =
        co_await bhttp::async_read_header(conn->stream, buffer, parser, use_tuple);
    // From here until the next pass the connection is busy and closeIdle leaves it alone.
    conn->idle.store(false);
    first = false;
    if (ec) break;
    // A body may be slow to come (an upload on a poor link): only the header is timed.
    conn->stream.expires_never();
    auto limit = impl->options.bodyLimit;
    auto gate = gateBody(parser, limit);
    if (gate == BodyGate::continueThenRead) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(conn->stream, asio::buffer(kContinue), use_tuple);
      if (ec) break;
    }
    // A header that implies no body (is_done) skips the read; the cap set now makes an oversized
    // chunked body fail with body_limit, which becomes a 413.
    if ((gate == BodyGate::read || gate == BodyGate::continueThenRead) && !parser.is_done()) {
      parser.body_limit(limit);
      std::tie(ec, std::ignore) =
          co_await bhttp::async_read(conn->stream, buffer, parser, use_tuple);
      if (ec == bhttp::error::body_limit) {
        gate = BodyGate::tooLarge;
      } else if (ec) {
        break;
      }
    }
    // Refusals use a non-keep-alive exchange; draining happens only when the answer was written,
    // and the loop ends either way.
    if (gate == BodyGate::tooLarge || gate == BodyGate::badExpectation) {
      BeastExchange refused(*impl, conn, toRequest(parser.release(), remote), false);
      co_await refused.respond(refusal(gate, limit));
      if (!refused.failed()) co_await drainRefusedBody(conn);
      break;
    }
    // keep_alive() is read before release() takes the message out of the parser.
    bool keepAlive = parser.get().keep_alive();
    BeastExchange ex(*impl, conn, toRequest(parser.release(), remote), keepAlive);
    co_await impl->handler(ex);
    if (ex.upgraded()) co_return;
    // A handler that answered nothing yields a 200 with an empty body and Content-Length: 0.
    if (!ex.responded()) {
      Response empty;
      co_await ex.respond(std::move(empty));
    }
    // An unfinished stream, or an HTTP/1.0 stream that endStream marked failed, leaves the
    // connection unusable for another request.
    if (ex.failed() || ex.unfinished() || !keepAlive || impl->shuttingDown.load()) break;
  }
  // ec is reused and its outcome ignored; the erase under the lock is what lets shutdown's count
  // reach zero.
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  conn->stream.close();
  std::lock_guard lock(impl->mu);
  impl->conns.erase(conn);
}

}  // namespace

Server::Server(asio::any_io_executor ex, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(handler), options)) {}

Server::~Server() = default;

// Opens, binds and listens synchronously; a failed bind or listen closes the acceptor again so
// listen can be retried.
Status Server::listen(const std::string& address, std::uint16_t port) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  if (ec) return makeError(where + ec.message());
  tcp::endpoint ep(addr, port);
  auto& a = impl_->acceptor;
  if (a.open(ep.protocol(), ec); ec) return makeError(where + "socket: " + ec.message());
  // A failure here is ignored; bind reports any problem that matters.
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) {
    a.close(ec);
    return makeError(where + "bind: " + ec.message());
  }
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    a.close(ec);
    return makeError(where + "listen: " + ec.message());
  }
  return {};
}

std::uint16_t Server::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // 0 when not bound; after listening on port 0 this gives the port the system picked.
  return ec ? 0 : ep.port();
}

asio::any_io_executor Server::executor() const {
  return impl_->acceptor.get_executor();
}

// Each accepted socket gets a fresh strand on which its connection coroutine runs, so its
// operations never overlap. The local copy of impl_, and the copy captured by each task, keep Impl
// alive while they run.
asio::awaitable<Status> Server::serve() {
  auto impl = impl_;
  for (;;) {
    auto strand = asio::make_strand(impl->executor);
    auto [ec, socket] = co_await impl->acceptor.async_accept(strand, use_tuple);
    // Closing the acceptor in shutdown makes the pending accept fail; checking the flag first
    // turns that into success.
    if (impl->shuttingDown.load()) co_return Status{};
    if (ec) {
      // Running out of descriptors is passing; anything else ends serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
        // A 50 ms pause avoids spinning on an accept that keeps failing while descriptors are
        // exhausted.
        asio::steady_timer pause(impl->executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      co_return makeError("accept tcp: " + ec.message());
    }
    // no_delay sends small writes such as chunks at once; its error is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(std::move(socket));
    {
      std::lock_guard lock(impl->mu);
      // Registered before spawning, so shutdown counts the connection from the start.
      impl->conns.insert(conn);
    }
    // An exception escaping runConn reaches this completion handler and is passed on as text when
    // onTaskFailure is set.
    asio::co_spawn(strand, runConn(impl, conn), [impl](const std::exception_ptr& e) {
      if (!e || !impl->options.onTaskFailure) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        impl->options.onTaskFailure(ex.what());
      } catch (...) {
        impl->options.onTaskFailure("unknown exception");
      }
    });
  }
}

// Polls every 20 ms, closing each pass the connections that became idle since the last, so a
// connection finishing its request is closed at its next header wait. E.g. a 5000 ms deadline
// allows about 250 passes before the deadline error.
asio::awaitable<Status> Server::shutdown(std::chrono::milliseconds deadline) {
  auto impl = impl_;
  impl->shuttingDown.store(true);
  // Closing is posted to the acceptor's strand, where serve's accept runs.
  asio::post(impl->acceptor.get_executor(), [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  auto until = std::chrono::steady_clock::now() + deadline;
  asio::steady_timer timer(impl->executor);
  for (;;) {
    impl->closeIdle();
    if (impl->connCount() == 0) co_return Status{};
    if (std::chrono::steady_clock::now() >= until) {
      co_return Error{ErrorKind::deadline, "context deadline exceeded"};
    }
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(use_tuple);
  }
}

}  // namespace rovel::http
