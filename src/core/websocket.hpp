#pragma once
// A server-side WebSocket behind a small interface, so that Beast stays inside one source
// file. Every operation runs on the connection's own strand whatever task calls it: data
// writes queue in order, one at a time; control frames (ping, close) queue separately and
// may go out between the fragments of a large data write. Each write has a deadline; when
// it passes, the connection is closed, which fails every pending and later operation.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/http_types.hpp"
#include "util/result.hpp"

namespace rovel {

struct WsMessage {
  bool binary = false;
  std::string data;
};

enum class WsControl { ping, pong, close };

struct WebSocketOptions {
  // Largest message accepted after inflation; a larger one closes the connection with 1009.
  std::size_t messageLimit = 64ULL << 20;
  std::size_t writeBufferBytes = 32768;
  bool deflate = true;  // negotiated only when the peer offers it
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Reads one whole message. One task reads; it must run on executor().
  boost::asio::awaitable<Result<WsMessage>> read();
  // A text or binary message, after every data write queued before it.
  boost::asio::awaitable<Status> write(bool binary, std::string data,
                                       std::chrono::milliseconds deadline);
  boost::asio::awaitable<Status> ping(std::string payload, std::chrono::milliseconds deadline);
  // Sends a close frame (unless one was already sent) and then closes the connection, within
  // `deadline` in every case.
  boost::asio::awaitable<Status> close(std::uint16_t code, std::string reason,
                                       std::chrono::milliseconds deadline);
  // Closes the connection now; safe from any thread, any number of times.
  void abort();

  // Called on the strand for every ping, pong and close frame that read() consumes. Ping
  // frames are answered with a pong by the WebSocket layer itself.
  void onControl(std::function<void(WsControl, std::string_view)> callback);
  // A read running past this point in time fails (the connection is closed). Call on the
  // strand; moving it later is cheap.
  void setReadDeadline(std::chrono::steady_clock::time_point when);

  const std::string& remoteAddr() const;
  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Completes the server handshake on an accepted socket whose upgrade request has been read.
// A request that is not a WebSocket handshake is answered 400 (405 for a method other than
// GET; Beast's own answers for other faults) and the error is returned.
boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(
    boost::asio::ip::tcp::socket socket, const http::Request& request,
    WebSocketOptions options = {});

}  // namespace rovel
