/*
 * Wraps a Beast WebSocket stream in a shared Impl that every pending operation holds alive. Reads
 * are awaited directly on the stream; data writes and control frames (ping, close) go into two
 * queues on the stream's executor, each with at most one operation in flight and a deadline timer
 * that closes the socket if it passes. A separate timer enforces the read deadline and is re-armed
 * rather than restarted. acceptWebSocket checks the upgrade headers, refuses bad requests with a
 * plain-text HTTP answer, configures the stream and completes the handshake, and the resulting
 * WebSocket closes its connection when destroyed.
 */
#include "core/websocket.hpp"

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>

namespace rovel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Done = asio::any_completion_handler<void(beast::error_code)>;
// Awaits with this token return the error code in a tuple instead of throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Asio 1.81's any_completion_handler move-assigns through an lvalue "copy" that wraps the
// original and recurses without end: a handler is only ever move-constructed, so jobs
// take it in their constructor and cannot be assigned.
struct DataJob {
  explicit DataJob(Done d) : done(std::move(d)) {}
  DataJob(DataJob&&) = default;
  DataJob& operator=(DataJob&&) = delete;
  DataJob(const DataJob&) = delete;
  DataJob& operator=(const DataJob&) = delete;

  bool binary = false;
  std::string data;
  // How long this write may take before the connection is closed.
  std::chrono::milliseconds deadline{};
  Done done;
};

// One queued ping or close frame; code is used only for a close.
struct ControlJob {
  explicit ControlJob(Done d) : done(std::move(d)) {}
  ControlJob(ControlJob&&) = default;
  ControlJob& operator=(ControlJob&&) = delete;
  ControlJob(const ControlJob&) = delete;
  ControlJob& operator=(const ControlJob&) = delete;

  bool isClose = false;
  std::string payload;  // ping payload or close reason
  std::uint16_t code = 0;
  std::chrono::milliseconds deadline{};
  Done done;
};

// Runs the handler on its associated executor, inline when already there; moving it in makes it
// run once.
void complete(Done done, beast::error_code ec) {
  auto ex = asio::get_associated_executor(done);
  asio::dispatch(ex, [done = std::move(done), ec]() mutable { std::move(done)(ec); });
}

// Control frame payloads are at most 125 bytes.
std::string_view clip(std::string_view s, std::size_t n) {
  // An n past the end returns the whole string.
  return s.substr(0, std::min(s.size(), n));
}

}  // namespace

// Every timer and I/O handler captures shared_from_this, so Impl outlives the WebSocket until its
// last operation completes.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(tcp::socket socket, std::string remoteAddr)
      : ws(std::move(socket)),
        writeTimer(ws.get_executor()),
        controlTimer(ws.get_executor()),
        readTimer(ws.get_executor()),
        remote(std::move(remoteAddr)) {}

  websocket::stream<tcp::socket> ws;
  asio::steady_timer writeTimer, controlTimer, readTimer;
  std::string remote;
  // Called from Beast's control callback while a read is in progress.
  std::function<void(WsControl, std::string_view)> onControl;

  // Everything below is touched on the strand only.
  std::deque<DataJob> writes;
  bool writing = false;
  // Numbers each write so that a timer still pending from an earlier job, seeing another number,
  // does nothing.
  std::uint64_t writeGen = 0;
  std::deque<ControlJob> controls;
  bool controlling = false;
  std::uint64_t controlGen = 0;
  bool closeSent = false;
  // The maximum time point means no deadline: a wait armed on it never expires.
  Clock::time_point readDeadline = Clock::time_point::max();
  bool readTimerArmed = false;
  // Atomic because abort reads it on the caller's thread before dispatching.
  std::atomic<bool> closed{false};
  bool timedOut = false;  // closed because a deadline passed

  // ---- closing ----

  void closeNow() {
    // The exchange makes a second call a no-op; shutting the socket fails pending reads and
    // writes, and cancelling the timers stops their callbacks from acting.
    if (closed.exchange(true)) return;
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    writeTimer.cancel();
    controlTimer.cancel();
    readTimer.cancel();
  }

  // A passed deadline takes precedence, so any failure after one reads "i/o timeout"; aborts
  // caused by closeNow read as a closed connection.
  Error toError(beast::error_code ec) const {
    if (timedOut) return makeError("i/o timeout");
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return makeError("use of closed network connection");
    }
    return makeError(ec.message());
  }

  // ---- data writes ----

  void pushData(DataJob job) {
    // A Beast stream allows one write at a time, so later jobs wait until dataDone starts them.
    writes.push_back(std::move(job));
    if (!writing) startData();
  }

  void startData() {
    writing = true;
    auto& job = writes.front();
    // Safe to set per job because only this job's write is in flight.
    ws.binary(job.binary);
    auto gen = ++writeGen;
    // If the write outlasts the deadline, closeNow aborts it and dataDone then reports the failure
    // as a timeout.
    writeTimer.expires_after(job.deadline);
    writeTimer.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && self->writing && self->writeGen == gen) {
        self->timedOut = true;
        self->closeNow();
      }
    });
    ws.async_write(
        asio::buffer(job.data),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->dataDone(ec); });
  }

  void dataDone(beast::error_code ec) {
    writeTimer.cancel();
    // Moved out before pop_front because job in startData referred to the front element.
    auto job = std::move(writes.front());
    writes.pop_front();
    complete(std::move(job.done), ec);
    if (writes.empty()) {
      writing = false;
    } else {
      // The queue continues after an error; on a closed socket each remaining write fails in turn,
      // so every queued handler is completed.
      startData();
    }
  }

  // ---- control frames ----

  void pushControl(ControlJob job) {
    controls.push_back(std::move(job));
    if (!controlling) startControl();
  }

  void startControl() {
    controlling = true;
    auto& job = controls.front();
    // The close handler completes without error and the socket is closed, since no second close
    // frame is sent.
    if (job.isClose && (closeSent || !ws.is_open())) {
      // A close frame went out already (ours, or Beast's answer to the peer's): just close.
      closeNow();
      controlDone({});
      return;
    }
    auto gen = ++controlGen;
    controlTimer.expires_after(job.deadline);
    controlTimer.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && self->controlling && self->controlGen == gen) {
        self->timedOut = true;
        self->closeNow();
      }
    });
    auto onDone = [self = shared_from_this()](beast::error_code ec) { self->controlDone(ec); };
    if (job.isClose) {
      closeSent = true;
      websocket::close_reason reason(job.code);
      // A close payload is limited to 125 bytes, two of which carry the code, leaving 123 for the
      // reason.
      auto text = clip(job.payload, 123);
      reason.reason.assign(text.data(), text.size());
      ws.async_close(reason, onDone);
    } else {
      auto text = clip(job.payload, 125);
      ws.async_ping(websocket::ping_data(text.data(), text.size()), onDone);
    }
  }

  void controlDone(beast::error_code ec) {
    controlTimer.cancel();
    auto job = std::move(controls.front());
    controls.pop_front();
    // After a close frame, sent or failed, the socket is always closed; a ping leaves it open.
    if (job.isClose) closeNow();
    complete(std::move(job.done), ec);
    if (controls.empty()) {
      controlling = false;
    } else {
      startControl();
    }
  }

  // ---- read deadline ----

  void armReadTimer() {
    // Keeps one wait at a time: when the deadline moves later, the armed wait wakes at the old
    // time, sees the new one and re-arms, so a deadline set to now plus 120 s on every frame costs
    // one wake per old deadline; a deadline moved earlier is acted on when the armed wait wakes.
    if (closed || readTimerArmed) return;
    readTimerArmed = true;
    readTimer.expires_at(readDeadline);
    readTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->readTimerArmed = false;
      if (ec || self->closed) return;
      if (Clock::now() >= self->readDeadline) {
        self->timedOut = true;
        self->closeNow();
      } else {
        self->armReadTimer();
      }
    });
  }
};

namespace {

// The initiations take their arguments by forwarding reference and move from them: Asio
// passes its stored copies as lvalues, and a message body must not be copied again.
template <class Token>
auto asyncData(std::shared_ptr<WebSocket::Impl> impl, bool binary, std::string data,
               std::chrono::milliseconds deadline, Token&& token) {
  // The initiation turns the handler into a Done and hands the job to the stream's executor, where
  // the queue is touched.
  return asio::async_initiate<Token, void(beast::error_code)>(
      [](auto handler, auto&& impl, bool binary, auto&& data, std::chrono::milliseconds deadline) {
        DataJob job(Done(std::move(handler)));
        job.binary = binary;
        job.data = std::move(data);
        job.deadline = deadline;
        auto ex = impl->ws.get_executor();
        asio::dispatch(ex, [impl = std::move(impl), job = std::move(job)]() mutable {
          impl->pushData(std::move(job));
        });
      },
      token, std::move(impl), binary, std::move(data), deadline);
}

template <class Token>
auto asyncControl(std::shared_ptr<WebSocket::Impl> impl, bool isClose, std::string payload,
                  std::uint16_t code, std::chrono::milliseconds deadline, Token&& token) {
  return asio::async_initiate<Token, void(beast::error_code)>(
      [](auto handler, auto&& impl, bool isClose, auto&& payload, std::uint16_t code,
         std::chrono::milliseconds deadline) {
        ControlJob job(Done(std::move(handler)));
        job.isClose = isClose;
        job.payload = std::move(payload);
        job.code = code;
        job.deadline = deadline;
        auto ex = impl->ws.get_executor();
        asio::dispatch(ex, [impl = std::move(impl), job = std::move(job)]() mutable {
          impl->pushControl(std::move(job));
        });
      },
      token, std::move(impl), isClose, std::move(payload), code, deadline);
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying the WebSocket closes the connection; Impl stays alive in pending handlers until they
// finish.
WebSocket::~WebSocket() {
  abort();
}

asio::awaitable<Result<WsMessage>> WebSocket::read() {
  // The local copy keeps Impl alive across the suspension.
  auto impl = impl_;
  // Straight into the message's own string: no copy, and no buffer that keeps the size of
  // the largest message ever received.
  WsMessage msg;
  auto buffer = asio::dynamic_buffer(msg.data);
  // The read has no deadline of its own; only setReadDeadline's timer can end a stalled read, and
  // control frames met here go to onControl.
  auto [ec, n] = co_await impl->ws.async_read(buffer, use_tuple);
  (void)n;
  if (ec) co_return impl->toError(ec);
  // Describes the message just read.
  msg.binary = impl->ws.got_binary();
  co_return msg;
}

asio::awaitable<Status> WebSocket::write(bool binary, std::string data,
                                         std::chrono::milliseconds deadline) {
  auto impl = impl_;
  // The data is moved into the job; this completes when the frame is written, or fails on the
  // deadline or a close.
  auto [ec] = co_await asyncData(impl, binary, std::move(data), deadline, use_tuple);
  if (ec) co_return impl->toError(ec);
  co_return Status{};
}

asio::awaitable<Status> WebSocket::ping(std::string payload, std::chrono::milliseconds deadline) {
  auto impl = impl_;
  // The payload is clipped to 125 bytes before sending.
  auto [ec] = co_await asyncControl(impl, false, std::move(payload), 0, deadline, use_tuple);
  if (ec) co_return impl->toError(ec);
  co_return Status{};
}

asio::awaitable<Status> WebSocket::close(std::uint16_t code, std::string reason,
                                         std::chrono::milliseconds deadline) {
  auto impl = impl_;
  // The reason is clipped to 123 bytes, and the socket is closed once this completes, whatever the
  // result.
  auto [ec] = co_await asyncControl(impl, true, std::move(reason), code, deadline, use_tuple);
  if (ec) co_return impl->toError(ec);
  co_return Status{};
}

void WebSocket::abort() {
  auto impl = impl_;
  // Skips the dispatch when already closed; closeNow's exchange still handles two racing calls.
  if (impl->closed.load()) return;
  asio::dispatch(impl->ws.get_executor(), [impl] { impl->closeNow(); });
}

void WebSocket::onControl(std::function<void(WsControl, std::string_view)> callback) {
  // Set before the reads whose control frames it should see; the last callback set replaces any
  // earlier one.
  impl_->onControl = std::move(callback);
}

void WebSocket::setReadDeadline(Clock::time_point when) {
  impl_->readDeadline = when;
  // Arms the shared timer only if none is pending; an armed one picks up the new value when it
  // wakes.
  impl_->armReadTimer();
}

const std::string& WebSocket::remoteAddr() const {
  return impl_->remote;
}

asio::any_io_executor WebSocket::executor() const {
  return impl_->ws.get_executor();
}

// ---- handshake ----

namespace {

// True when the comma-separated header list holds `token` (case-insensitively).
bool hasToken(const http::Headers& headers, std::string_view name, std::string_view token) {
  // Every header line with this name is scanned, each item trimmed of spaces and tabs:
  // "keep-alive, Upgrade" holds "upgrade".
  for (auto value : headers.values(name)) {
    while (!value.empty()) {
      auto comma = value.find(',');
      auto item = value.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (http::iequals(item, token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The write result is ignored; the socket is shut down and closed afterwards, whatever happened.
asio::awaitable<void> refuse(tcp::socket& socket, unsigned version, bhttp::status status,
                             std::string text) {
  bhttp::response<bhttp::string_body> res{status, version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(false);
  res.body() = std::move(text) + "\n";
  res.prepare_payload();
  (void)co_await bhttp::async_write(socket, res, use_tuple);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(tcp::socket socket,
                                                                    const http::Request& request,
                                                                    WebSocketOptions options) {
  const auto& h = request.headers;
  // The header check comes first, so a POST without upgrade headers gets 400, not 405.
  if (!hasToken(h, "Connection", "upgrade") || !hasToken(h, "Upgrade", "websocket")) {
    std::string why = "websocket: the client is not using the websocket protocol";
    co_await refuse(socket, request.version, bhttp::status::bad_request, "Bad Request");
    co_return makeError(why);
  }
  if (request.method != "GET") {
    co_await refuse(socket, request.version, bhttp::status::method_not_allowed,
                    "Method Not Allowed");
    co_return makeError(
        "websocket: the client is not using the websocket protocol: request "
        "method is not GET");
  }

  // Rebuilds a Beast request from the parsed one so async_accept can check the handshake headers
  // and answer them.
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, request.target, request.version};
  for (const auto& f : h) req.insert(f.name, f.value);

  auto impl = std::make_shared<WebSocket::Impl>(std::move(socket), request.remoteAddr);
  auto& ws = impl->ws;
  ws.read_message_max(options.messageLimit);
  ws.write_buffer_bytes(options.writeBufferBytes);
  ws.auto_fragment(true);
  if (options.deflate) {
    websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    ws.set_option(pmd);
  }
  // Beast's own handshake and idle timeouts and its keep-alive pings are turned off; the Impl
  // timers set every deadline instead.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  // Beast names itself and its version unless told otherwise.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(bhttp::field::server, "rovel"); }));
  // The callback lives inside the stream, which lives inside Impl: a plain pointer suffices.
  auto* raw = impl.get();
  ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
    if (!raw->onControl) return;
    // Any frame that is neither ping nor pong is reported as a close.
    auto what = kind == websocket::frame_type::ping   ? WsControl::ping
                : kind == websocket::frame_type::pong ? WsControl::pong
                                                      : WsControl::close;
    raw->onControl(what, std::string_view(payload.data(), payload.size()));
  });

  auto [ec] = co_await ws.async_accept(req, use_tuple);
  if (ec) {
    // A failed handshake closes the socket before the error is returned.
    impl->closeNow();
    co_return makeError("websocket: " + ec.message());
  }
  co_return std::make_shared<WebSocket>(std::move(impl));
}

}  // namespace rovel
