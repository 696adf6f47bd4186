#pragma once
// The tunnel client's end of the control channel: the upgrade on /ws with the tunnel's key
// and client id, the server's greeting, heartbeat answers, and everything else handed to
// the caller one event at a time.
//
// Heartbeats come two ways: ping frames (answered with a pong frame of the same payload)
// and {"type":"ping"} text messages (answered with {"type":"pong"}). Each kind of answer
// can be switched off at any time, from any thread; unanswered pings are then delivered
// like any other event. Same threading rules as WsClient otherwise.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/ws_client.hpp"
#include "util/result.hpp"

namespace rovel::client {

// "/ws?key=…&client_id=…", each value percent-encoded except for unreserved characters;
// a parameter is left out when its value is empty.
std::string controlTarget(std::string_view key, std::string_view clientId);

struct TunnelOptions {
  WsOptions ws{};  // ws.target, when set, is used instead of controlTarget()
  std::string key{};
  std::string clientId{};
};

struct Event {
  enum class Kind { text, binary, ping, pong, close, eof };
  Kind kind = Kind::eof;
  std::string data{};  // message payload; ping/pong payload
  int closeCode = 0;   // close: the code, 1005 when the frame carried none
  std::string closeReason{};
  bool compressed = false;  // RSV1 set: a permessage-deflate payload, left compressed
  std::string error{};      // eof: why the connection failed; empty for a clean EOF
};

// The text of a heartbeat message: a JSON object of type "ping". Large texts are never
// heartbeats, so they are not parsed here.
bool isPingMessage(std::string_view text);

class TunnelClient {
 public:
  // Told about every heartbeat, answered or not, before it is answered or delivered.
  using PingObserver = std::function<void(bool frame, std::string_view payload, bool answered)>;

  explicit TunnelClient(boost::asio::any_io_executor ex);

  // The upgrade. A refusal is a value: check `accepted`, `status` and `body`.
  boost::asio::awaitable<Result<HandshakeAnswer>> connect(TunnelOptions o);

  // The server's first message, parsed (the "connected" greeting). Call once, before
  // next(). Heartbeats before it are kept for next(); so is a close or end of stream,
  // which also fails this call. A first message that is no JSON object fails it and is
  // consumed.
  boost::asio::awaitable<Result<boost::json::object>> readGreeting();

  // The next event. The stream's end is an eof event (with `error` when it failed),
  // repeated on later calls; the socket is closed then, after a close frame naming the
  // violation when the server broke the protocol. A close frame is echoed (unless switched off) and
  // delivered, and eof follows it once the server closes the connection. Fails only when the read
  // was cancelled (ErrorKind::deadline): the connection stays usable.
  boost::asio::awaitable<Result<Event>> next();

  boost::asio::awaitable<Status> sendText(std::string text);
  // In our JSON wire form (members sorted by name).
  boost::asio::awaitable<Status> sendJson(boost::json::object message);
  boost::asio::awaitable<Status> sendBinary(std::string bytes);
  // The binary frame of a relayed TCP stream: length byte, stream id, payload.
  boost::asio::awaitable<Status> sendStreamData(std::string streamId, std::string payload);
  boost::asio::awaitable<Status> sendClose(int code, std::string reason);

  void setAnswerPingFrames(bool on) { answerFrames_ = on; }
  void setAnswerPingMessages(bool on) { answerMessages_ = on; }
  void setEchoClose(bool on) { echoClose_ = on; }
  void setPingObserver(PingObserver observer) { observer_ = std::move(observer); }

  WsClient& ws() { return ws_; }
  void abort() { ws_.abort(); }

 private:
  // next() without the events readGreeting() kept back.
  boost::asio::awaitable<Result<Event>> readEvent();
  boost::asio::awaitable<void> answerClose(int code);
  Event finish(Event e);

  WsClient ws_;
  std::deque<Event> held_;
  std::optional<Event> end_;
  std::atomic<bool> answerFrames_{true};
  std::atomic<bool> answerMessages_{true};
  std::atomic<bool> echoClose_{true};
  PingObserver observer_;
};

}  // namespace rovel::client
