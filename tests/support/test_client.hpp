#pragma once
// A blocking tunnel client for integration tests: TunnelClient on a private io_context
// and thread, every wait bounded by a timeout.
//
// Delivery: the server's first data message is the greeting (greeting(), never next()).
// Everything after it is delivered by next() in arrival order, except heartbeats the
// client answered itself: those are only counted (pingFramesSeen, pingMessagesSeen,
// pingPayloads count every ping, answered or not). With answering switched off, a ping
// frame arrives as Message::Ping (payload in `data`) and a ping message as an ordinary
// Text. Pong frames arrive as Message::Pong. A close frame is echoed with its code and
// delivered as Close; the end of the connection follows as Eof (`error` set when it was
// not a clean end: reset, protocol violation).
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/tunnel_client.hpp"

namespace rovel::test {

using namespace std::chrono_literals;

struct ClientOptions {
  int port = 0;
  std::string host = "127.0.0.1";
  std::string key{}, clientId{};  // query parameters, omitted when empty
  std::string target{};           // when set, used verbatim instead of "/ws?..."
  bool offerDeflate = false;
  bool answerPingFrames = true;    // pong frame for every ping frame
  bool answerPingMessages = true;  // {"type":"pong"} for every {"type":"ping"}
  int recvBufferBytes = 0;         // SO_RCVBUF before connect when > 0
  std::vector<std::pair<std::string, std::string>> extraHeaders{};
};

struct Message {
  enum Kind { Text, Binary, Close, Eof, Ping, Pong } kind = Eof;
  std::string data{};  // payload of Text, Binary, Ping, Pong
  int closeCode = 0;   // Close: 1005 when the frame carried no code
  std::string closeReason{};
  bool compressed = false;  // RSV1 (permessage-deflate), payload left as sent
  std::string error{};      // Eof: why the connection failed; empty for a clean end
};

class TestClient {
  struct Key {};  // keeps construction to connect()

 public:
  explicit TestClient(Key);
  // Connects and completes the handshake (timeout 5 s). Never throws on refusal: check
  // accepted().
  static std::unique_ptr<TestClient> connect(ClientOptions opts,
                                             std::chrono::milliseconds timeout = 5s);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool accepted() const;                            // 101 received and verified
  int status() const;                               // 101 when accepted, 0 when no answer
  const std::string& body() const;                  // body of a refusal
  std::string header(std::string_view name) const;  // answer header, case-insensitive
  bool deflateAccepted() const;
  // Why the handshake failed without an answer, or why a 101 was not accepted.
  const std::string& connectError() const { return connectError_; }

  // The first message, parsed when it is a JSON object (cached); nullopt on timeout, on
  // a refusal, or when the connection ended first.
  std::optional<boost::json::object> greeting(std::chrono::milliseconds timeout = 5s);
  // The next delivered message; nullopt on timeout, or at once when nothing more can
  // arrive (reader stopped or finished).
  std::optional<Message> next(std::chrono::milliseconds timeout);
  // Skips other messages up to the first Text that is a JSON object of that type; stops
  // (nullopt) at timeout or at a Close/Eof, which is left for next()/waitClosed().
  std::optional<boost::json::object> nextOfType(std::string_view type,
                                                std::chrono::milliseconds timeout);
  // Skips messages until Close or Eof and returns it.
  std::optional<Message> waitClosed(std::chrono::milliseconds timeout);

  // Each send waits until its bytes are written (or 5 s); true when they were.
  bool sendText(std::string text);
  bool sendJson(const boost::json::object& o);
  bool sendBinary(std::string bytes);
  bool sendFrame(int opcode, std::string payload, bool fin = true);  // masked, any opcode
  bool sendRaw(std::string bytes);
  bool sendPing(std::string payload);
  bool sendClose(int code, std::string reason);

  void setAnswerPingFrames(bool on);
  void setAnswerPingMessages(bool on);
  void stopReading();    // the reader stops reading the socket (the socket stays open)
  void closeAbruptly();  // RST

  int pingFramesSeen() const;
  int pingMessagesSeen() const;
  std::vector<std::string> pingPayloads() const;
  std::string localAddress() const;  // "127.0.0.1:port" of the client's socket

 private:
  boost::asio::awaitable<void> session(client::TunnelOptions o);
  void readerFinished(std::exception_ptr failure);
  void onPing(bool frame, std::string_view payload);
  bool await(boost::asio::awaitable<Status> task);
  // Runs fn on the io thread and waits for it.
  void onIoThread(std::function<void()> fn);

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  client::TunnelClient tunnel_;
  boost::asio::cancellation_signal stopReading_;  // touched on the io thread only
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool connectDone_ = false;
  client::HandshakeAnswer answer_;
  std::string connectError_;
  std::string local_;
  bool greetingDone_ = false;
  std::optional<boost::json::object> greeting_;
  std::deque<Message> queue_;
  bool readerDone_ = false;
  bool stopRequested_ = false;  // by stopReading() or destruction
  int pingFrames_ = 0;
  int pingMessages_ = 0;
  std::vector<std::string> pingPayloads_;
};

}  // namespace rovel::test
