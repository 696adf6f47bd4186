#pragma once
// An HTTP/1.1 listener: one coroutine per connection on its own strand, keep-alive, and a
// graceful shutdown that lets requests in progress finish. Beast stays inside the .cpp.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/http_types.hpp"
#include "core/websocket.hpp"
#include "util/result.hpp"

namespace rovel::http {

// One request on one connection, handed to the handler.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  // Writes a whole answer (Content-Length set here).
  virtual boost::asio::awaitable<Status> respond(Response response) = 0;
  virtual bool responded() const = 0;

  // An answer whose body follows in pieces: the status line and headers go out at once,
  // each piece is flushed as it is written (chunked transfer encoding for HTTP/1.1, the end
  // of the connection for HTTP/1.0), and endStream() finishes the body. A HEAD request gets
  // the headers only. abortStream() ends the connection without finishing the body, so the
  // visitor can tell the answer is incomplete.
  virtual boost::asio::awaitable<Status> startStream(int status, Headers headers) = 0;
  virtual boost::asio::awaitable<Status> writeChunk(std::string_view data) = 0;
  virtual boost::asio::awaitable<Status> endStream() = 0;
  virtual void abortStream() = 0;
  // Hands the connection over to a WebSocket (see acceptWebSocket). In every case the HTTP
  // server lets go of the connection: it serves no further request on it and no longer waits
  // for it at shutdown.
  virtual boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> upgradeWebSocket(
      WebSocketOptions options) = 0;

  // A header for whichever answer this exchange ends up writing, for a handler that sets it
  // before it knows how it will answer (a cookie, say).
  void addAnswerHeader(std::string name, std::string value) {
    preset_.add(std::move(name), std::move(value));
  }

 protected:
  Headers preset_;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

struct ServerOptions {
  // Zero means no limit.
  std::chrono::seconds headerTimeout{0};
  std::chrono::seconds idleTimeout{0};
  std::uint64_t bodyLimit = 32ULL << 20;
  // Told about an exception that escaped a connection's task.
  std::function<void(std::string_view)> onTaskFailure;
};

class Server {
 public:
  Server(boost::asio::any_io_executor ex, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; errors read like "listen tcp 0.0.0.0:6639: bind: address already in use".
  Status listen(const std::string& address, std::uint16_t port);
  std::uint16_t port() const;
  // The strand that serve() must be spawned on.
  boost::asio::any_io_executor executor() const;
  // Accepts until shutdown (then returns success) or until accepting fails.
  boost::asio::awaitable<Status> serve();
  // Stops accepting, closes idle connections and waits for the others to finish their
  // request; after `deadline` returns an error of kind deadline.
  boost::asio::awaitable<Status> shutdown(std::chrono::milliseconds deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rovel::http
