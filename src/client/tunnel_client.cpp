/*
 * Client end of a tunnel's control channel, layered on WsClient. connect builds the /ws target,
 * readGreeting reads the server's first message, and next hands out every later event.
 * readGreeting parks heartbeats, a close or an eof in held_, and next drains held_ in order before
 * reading the socket again. readEvent answers ping frames and ping messages itself unless those
 * answers are switched off, and it echoes close frames. Once the stream ends, readEvent keeps the
 * eof in end_ so that later reads return it again.
 */
#include "client/tunnel_client.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <utility>

#include "control/frame.hpp"
#include "util/json.hpp"

namespace rovel::client {
namespace asio = boost::asio;

namespace {

// Texts longer than this are never parsed as heartbeats.
constexpr std::size_t kMaxPingMessage = 256;
constexpr std::string_view kPongMessage = R"({"type":"pong"})";

void appendParam(std::string& target, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  // '?' goes before the first parameter and '&' before later ones. Example: key "a b" and clientId
  // "x" give "/ws?key=a%20b&client_id=x".
  target.push_back(target.find('?') == std::string::npos ? '?' : '&');
  target.append(name).push_back('=');
  target.append(boost::urls::encode(value, boost::urls::unreserved_chars));
}

}  // namespace

std::string controlTarget(std::string_view key, std::string_view clientId) {
  std::string target = "/ws";
  appendParam(target, "key", key);
  appendParam(target, "client_id", clientId);
  return target;
}

bool isPingMessage(std::string_view text) {
  // The size check comes before parsing, so large messages cost no JSON parse.
  if (text.size() > kMaxPingMessage) return false;
  const auto object = json::parseObject(text);
  return object && json::getStringView(*object, "type") == "ping";
}

TunnelClient::TunnelClient(asio::any_io_executor ex) : ws_(std::move(ex)) {}

asio::awaitable<Result<HandshakeAnswer>> TunnelClient::connect(TunnelOptions o) {
  // The target is built only when the caller left it empty.
  if (o.ws.target.empty()) o.ws.target = controlTarget(o.key, o.clientId);
  co_return co_await ws_.connect(std::move(o.ws));
}

asio::awaitable<Result<boost::json::object>> TunnelClient::readGreeting() {
  for (;;) {
    auto event = co_await readEvent();
    if (!event) co_return event.error();
    switch (event->kind) {
      case Event::Kind::text: {
        // Only a JSON object counts as the greeting. Any other text fails the call, and the error
        // quotes the first 80 characters.
        if (auto object = json::parseObject(event->data)) co_return std::move(*object);
        co_return makeError("first message is no JSON object: " + event->data.substr(0, 80));
      }
      case Event::Kind::binary:
        co_return makeError("first message is binary");
      case Event::Kind::ping:
      case Event::Kind::pong:
        // Heartbeats met before the greeting are kept in order, so next() delivers them
        // afterwards.
        held_.push_back(std::move(*event));
        break;
      case Event::Kind::close: {
        std::string why = "closed before the greeting: " + std::to_string(event->closeCode) + " " +
                          event->closeReason;
        // The close is kept so that next() still delivers it, even though this call fails.
        held_.push_back(std::move(*event));
        co_return makeError(std::move(why));
      }
      case Event::Kind::eof: {
        std::string why = "connection ended before the greeting";
        if (!event->error.empty()) why += ": " + event->error;
        held_.push_back(std::move(*event));
        co_return makeError(std::move(why));
      }
    }
  }
}

asio::awaitable<Result<Event>> TunnelClient::next() {
  // Events kept back by readGreeting come out first, oldest first.
  if (!held_.empty()) {
    Event e = std::move(held_.front());
    held_.pop_front();
    co_return e;
  }
  co_return co_await readEvent();
}

Event TunnelClient::finish(Event e) {
  // Nothing can follow the end of the stream, and a failed connection must not linger.
  ws_.close();
  // Storing the eof makes readEvent return it on every later call without touching the closed
  // socket.
  end_ = e;
  return e;
}

asio::awaitable<void> TunnelClient::answerClose(int code) {
  // Echoes at most once, only while enabled and only while the socket is open.
  if (!echoClose_ || ws_.closeSent() || !ws_.isOpen()) co_return;
  // Echo the peer's code; a code no peer may send is itself a protocol error.
  const int echo = code == ws::kNoStatusCode || ws::closeCodeAllowedOnWire(code) ? code : 1002;
  (void)co_await ws_.writeClose(echo, "");
}

asio::awaitable<Result<Event>> TunnelClient::readEvent() {
  // Once the stream has ended, the stored eof repeats.
  if (end_) co_return *end_;
  for (;;) {
    auto message = co_await ws_.readMessage();
    if (!message) {
      // A cancelled read leaves the connection open, so it is reported as an error without ending
      // the stream.
      if (message.error().is(ErrorKind::deadline)) co_return message.error();
      const ws::FrameError violation = ws_.protocolError();
      // When the server broke the framing rules, a close frame naming the violation is sent before
      // finish closes the socket.
      if (violation != ws::FrameError::none && !ws_.closeSent() && ws_.isOpen()) {
        (void)co_await ws_.writeClose(ws::closeCodeFor(violation),
                                      std::string(ws::describe(violation)));
      }
      co_return finish(Event{.kind = Event::Kind::eof, .error = message.error().message});
    }
    // An empty message means the server ended the connection cleanly between messages.
    if (!*message) co_return finish(Event{.kind = Event::Kind::eof});
    ws::Message& m = **message;
    switch (m.opcode) {
      case ws::opcode::ping: {
        // The flag is read once, so the observer and the action see the same value even if another
        // thread flips it.
        const bool answer = answerFrames_;
        if (observer_) observer_(true, m.payload, answer);
        if (!answer) co_return Event{.kind = Event::Kind::ping, .data = std::move(m.payload)};
        // A failed answer shows up as the next read's failure.
        (void)co_await ws_.writeFrame(ws::opcode::pong, std::move(m.payload));
        continue;
      }
      case ws::opcode::pong:
        co_return Event{.kind = Event::Kind::pong, .data = std::move(m.payload)};
      case ws::opcode::close: {
        // A close payload that fails to parse is treated as a default ClosePayload.
        const ws::ClosePayload close =
            ws::parseClosePayload(m.payload).value_or(ws::ClosePayload{});
        // The echo goes out before the close is delivered. eof comes later, when the server ends
        // the connection.
        co_await answerClose(close.code);
        co_return Event{
            .kind = Event::Kind::close, .closeCode = close.code, .closeReason = close.reason};
      }
      case ws::opcode::text: {
        // An answered ping message is swallowed. An unanswered one, or any other text, is
        // delivered as a text event.
        if (isPingMessage(m.payload)) {
          const bool answer = answerMessages_;
          if (observer_) observer_(false, m.payload, answer);
          if (answer) {
            (void)co_await ws_.writeFrame(ws::opcode::text, std::string(kPongMessage));
            continue;
          }
        }
        co_return Event{
            .kind = Event::Kind::text, .data = std::move(m.payload), .compressed = m.compressed};
      }
      // Every other opcode from the assembler is delivered as binary, still compressed if RSV1 was
      // set.
      default:
        co_return Event{
            .kind = Event::Kind::binary, .data = std::move(m.payload), .compressed = m.compressed};
    }
  }
}

asio::awaitable<Status> TunnelClient::sendText(std::string text) {
  co_return co_await ws_.writeFrame(ws::opcode::text, std::move(text));
}

asio::awaitable<Status> TunnelClient::sendJson(boost::json::object message) {
  co_return co_await ws_.writeFrame(ws::opcode::text, json::serialize(message));
}

asio::awaitable<Status> TunnelClient::sendBinary(std::string bytes) {
  co_return co_await ws_.writeFrame(ws::opcode::binary, std::move(bytes));
}

asio::awaitable<Status> TunnelClient::sendStreamData(std::string streamId, std::string payload) {
  // An encoding error is returned without writing anything.
  auto frame = control::encodeFrame(streamId, payload);
  if (!frame) co_return frame.error();
  co_return co_await ws_.writeFrame(ws::opcode::binary, std::move(*frame));
}

asio::awaitable<Status> TunnelClient::sendClose(int code, std::string reason) {
  co_return co_await ws_.writeClose(code, std::move(reason));
}

}  // namespace rovel::client
