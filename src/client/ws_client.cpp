/*
 * Plain-TCP WebSocket client. openSocket resolves and connects, connect sends the upgrade request,
 * and readAnswer reads the answer's head. On 101, readAnswer sets up frame parsing. On any other
 * status, it reads a bounded refusal body and closes the socket. After the upgrade, readMessage
 * takes frames from readFrame, which feeds socket bytes into parser_, and passes them to
 * assembler_; a protocol error from either is kept in protocolError_. Every write goes through
 * writeAll, where the one-slot writeGate_ channel lets only one write run at a time. abort and
 * close shut the socket and cancel the gate, so waiting writers fail.
 */
#include "client/ws_client.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <tuple>
#include <utility>

namespace rovel::client {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 64u << 10;
constexpr std::size_t kMaxHead = 64u << 10;

// as_tuple hands errors back as values instead of throwing them.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Releases the write gate's slot however the write ends.
struct GateRelease {
  asio::experimental::channel<void(boost::system::error_code)>& gate;
  // try_receive takes out the value that async_send put into the one-slot channel. That frees the
  // slot, so the next waiting writer's send completes.
  ~GateRelease() {
    gate.try_receive([](boost::system::error_code) {});
  }
};

// Returns nullopt when the header is missing or is not entirely digits. Examples: "12abc", "" and
// " 12" all give nullopt, while "12" gives 12.
std::optional<std::size_t> contentLength(const http::Headers& headers) {
  if (!headers.has("Content-Length")) return std::nullopt;
  const std::string_view v = headers.get("Content-Length");
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  const std::string ip = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return ip + ":" + std::to_string(ep.port());
}

WsClient::WsClient(asio::any_io_executor ex)
    : socket_(ex), writeGate_(ex, 1), readBuf_(kReadChunk) {}

asio::awaitable<Status> WsClient::openSocket(const WsOptions& o) {
  tcp::resolver resolver(socket_.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(o.host, std::to_string(o.port), kToken);
  if (rec) co_return makeError("resolving " + o.host + ": " + rec.message());
  // Starting from host_not_found gives a meaningful message when the resolver returns no
  // endpoints.
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    boost::system::error_code ec;
    socket_.open(entry.endpoint().protocol(), ec);
    // The receive buffer is set after open but before connect, so it is in place for the TCP
    // handshake.
    if (!ec && o.recvBufferBytes > 0) {
      socket_.set_option(asio::socket_base::receive_buffer_size(o.recvBufferBytes), ec);
    }
    if (!ec) std::tie(ec) = co_await socket_.async_connect(entry.endpoint(), kToken);
    if (!ec) {
      socket_.set_option(tcp::no_delay(true), ec);
      if (auto local = socket_.local_endpoint(ec); !ec) local_ = endpointText(local);
      remote_ = endpointText(entry.endpoint());
      co_return Status{};
    }
    // A failed endpoint's socket is closed so the next endpoint can be opened fresh.
    last = ec;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  co_return makeError("connecting to " + o.host + ":" + std::to_string(o.port) + ": " +
                      last.message());
}

asio::awaitable<Result<HandshakeAnswer>> WsClient::connect(WsOptions o) {
  Status opened = co_await openSocket(o);
  if (!opened) co_return opened.error();
  std::string key = ws::makeKey();
  // The Host value is host:port, and an empty target becomes "/".
  ws::UpgradeRequest request{o.host + ":" + std::to_string(o.port),
                             o.target.empty() ? std::string("/") : o.target, key, o.extraHeaders,
                             o.offerDeflate};
  Status sent = co_await writeAll(ws::buildRequest(request));
  if (!sent) co_return sent.error().wrap("sending the upgrade request");
  // The key travels on because checkUpgrade verifies the server's answer against it.
  co_return co_await readAnswer(std::move(key), std::move(o));
}

asio::awaitable<Result<HandshakeAnswer>> WsClient::readAnswer(std::string key, WsOptions o) {
  std::string buf;
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    auto n = co_await readSome();
    if (!n) co_return n.error().wrap("reading the upgrade answer");
    if (*n == 0) {
      co_return makeError(buf.empty() ? "connection closed without an answer"
                                      : "connection closed inside the answer's head");
    }
    // The search restarts 3 bytes back, so a "\r\n\r\n" split across reads is still found.
    // Example: the buffer ends in "\r\n\r" and the next read starts with "\n".
    const std::size_t from = buf.size() < 3 ? 0 : buf.size() - 3;
    buf.append(readBuf_.data(), *n);
    headEnd = buf.find("\r\n\r\n", from);
    // The 64 KiB cap applies only while the head's end has not been found.
    if (headEnd == std::string::npos && buf.size() > kMaxHead) {
      co_return makeError("upgrade answer head over 64 KiB");
    }
  }
  auto head = ws::parseResponseHead(std::string_view(buf).substr(0, headEnd));
  if (!head) co_return head.error();

  HandshakeAnswer answer;
  answer.status = head->status;
  answer.reason = std::move(head->reason);
  // The bytes after the head are either the first frames (on 101) or the start of the refusal
  // body.
  std::string rest = buf.substr(headEnd + 4);
  if (answer.status == 101) {
    auto checked = ws::checkUpgrade(*head, key, o.offerDeflate);
    answer.headers = std::move(head->headers);
    // A 101 that fails the checks is returned as an answer with problem set, not as an error. The
    // connection is closed.
    if (!checked) {
      answer.problem = checked.error().message;
      close();
      co_return answer;
    }
    answer.accepted = true;
    answer.deflateAccepted = deflate_ = *checked;
    // RSV1 is allowed only when deflate was negotiated, and masked frames from the server are
    // rejected.
    parser_ = ws::FrameParser(
        {o.maxMessageBytes, deflate_ ? ws::kRsv1 : std::uint8_t{0}, ws::Masking::forbidden});
    assembler_ = ws::MessageAssembler(o.maxMessageBytes);
    parser_.feed(rest);  // frames the server sent right behind its answer
    co_return answer;
  }
  answer.headers = std::move(head->headers);
  Status body = co_await readBody(&answer, std::move(rest));
  close();  // a refused upgrade leaves nothing to do on this connection
  if (!body) co_return body.error().wrap("reading the refusal's body");
  co_return answer;
}

asio::awaitable<Status> WsClient::readBody(HandshakeAnswer* answer, std::string already) {
  const auto length = contentLength(answer->headers);
  // 1xx, 204 and 304 answers carry no body, so want is 0 and nothing more is read.
  const bool noBody = answer->status < 200 || answer->status == 204 || answer->status == 304;
  // Example: Content-Length 10 gives want 10. With no Content-Length, want is kMaxRefusalBody.
  const std::size_t want = noBody ? 0 : std::min(length.value_or(kMaxRefusalBody), kMaxRefusalBody);
  std::string body = std::move(already);
  while (body.size() < want) {
    auto n = co_await readSome();
    if (!n) {
      // A reset after the whole of an unsized body is how some servers end it.
      if (length) co_return n.error();
      // With no Content-Length, a read error ends the body and keeps what arrived.
      break;
    }
    if (*n == 0) break;
    body.append(readBuf_.data(), *n);
  }
  // Drops bytes past want, such as data the server sent after the declared length.
  if (body.size() > want) body.resize(want);
  answer->body = std::move(body);
  co_return Status{};
}

asio::awaitable<Result<std::size_t>> WsClient::readSome() {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(readBuf_), kToken);
  // End of stream is reported as 0 bytes, and every caller treats 0 as the connection's end.
  if (ec == asio::error::eof) co_return std::size_t{0};
  // An abort while the socket is still open means the read was cancelled, not closed. After
  // abort() or close() the socket is shut, so the same code becomes an ordinary failure.
  if (ec == asio::error::operation_aborted && socket_.is_open()) {
    co_return Error{ErrorKind::deadline, "read cancelled"};
  }
  if (ec) co_return makeError("read: " + ec.message());
  co_return n;
}

asio::awaitable<Result<std::optional<ws::Frame>>> WsClient::readFrame() {
  for (;;) {
    // The parser is asked first because earlier reads may already hold whole frames.
    if (auto frame = parser_.next()) co_return std::optional<ws::Frame>(std::move(*frame));
    if (parser_.error() != ws::FrameError::none) {
      protocolError_ = parser_.error();
      co_return makeError(std::string(ws::describe(protocolError_)));
    }
    auto n = co_await readSome();
    if (!n) co_return n.error();
    if (*n == 0) {
      // EOF between frames is a clean end, reported as an empty optional. EOF in the middle of a
      // frame is an error.
      if (parser_.buffered() > 0) co_return makeError("connection closed inside a frame");
      co_return std::optional<ws::Frame>{};
    }
    parser_.feed(std::string_view(readBuf_.data(), *n));
  }
}

asio::awaitable<Result<std::optional<ws::Message>>> WsClient::readMessage() {
  for (;;) {
    auto frame = co_await readFrame();
    if (!frame) co_return frame.error();
    if (!*frame) {
      // Likewise, EOF inside a fragmented message is an error rather than a clean end.
      if (assembler_.inMessage()) co_return makeError("connection closed inside a message");
      co_return std::optional<ws::Message>{};
    }
    // The assembler returns a message only when one is complete. Non-final fragments just loop for
    // more frames.
    if (auto message = assembler_.add(std::move(**frame))) {
      co_return std::optional<ws::Message>(std::move(*message));
    }
    if (assembler_.error() != ws::FrameError::none) {
      protocolError_ = assembler_.error();
      co_return makeError(std::string(ws::describe(protocolError_)));
    }
  }
}

ws::FrameError WsClient::protocolError() const {
  return protocolError_;
}

asio::awaitable<Status> WsClient::writeAll(std::string bytes) {
  // The send completes at once when the slot is empty. Otherwise it waits for GateRelease to free
  // the slot, and it fails once the gate has been cancelled.
  auto [gateError] = co_await writeGate_.async_send(boost::system::error_code{}, kToken);
  if (gateError) co_return makeError("write: " + gateError.message());
  GateRelease release{writeGate_};
  // An unconnected slot: cancelling the caller must not cut a frame in half.
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(bytes),
                                 asio::bind_cancellation_slot(asio::cancellation_slot(), kToken));
  if (ec) co_return makeError("write: " + ec.message());
  co_return Status{};
}

asio::awaitable<Status> WsClient::writeFrame(std::uint8_t opcode, std::string payload, bool fin,
                                             std::uint8_t rsv) {
  // The key is zero-initialised before the random fill.
  ws::MaskKey key{};
  // A failed random read leaves a zero key, which is still a valid frame.
  (void)RAND_bytes(key.data(), static_cast<int>(key.size()));
  co_return co_await writeAll(ws::encodeFrame(opcode, payload, {fin, rsv, key}));
}

asio::awaitable<Status> WsClient::writeRaw(std::string bytes) {
  co_return co_await writeAll(std::move(bytes));
}

asio::awaitable<Status> WsClient::writeClose(int code, std::string reason) {
  // The flag is set before writing, so closeSent() reports true even if the write fails, and
  // callers don't try a second close.
  closeSent_ = true;
  co_return co_await writeFrame(ws::opcode::close, ws::encodeClosePayload(code, reason));
}

void WsClient::abort() {
  if (!socket_.is_open()) return;
  boost::system::error_code ignored;
  // Zero linger makes close reset the connection at once instead of ending it gracefully.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
  writeGate_.cancel();
}

void WsClient::close() {
  // Unlike abort, this is an ordinary close with no reset. Cancelling the gate still fails any
  // writer waiting for the slot.
  if (!socket_.is_open()) return;
  boost::system::error_code ignored;
  socket_.close(ignored);
  writeGate_.cancel();
}

}  // namespace rovel::client
