#pragma once
// The live records of relayed streams (visitor TCP connections and visitor WebSockets)
// that the control channel's session loop signals and feeds.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace rovel {

// Fired (closed) once when the client reports the stream open; whoever fires it removes
// its entry in the same locked step.
struct ReadySignal {
  explicit ReadySignal(const boost::asio::any_io_executor& ex) : ch(ex) {}
  void fire() { ch.close(); }
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

// A message from the client for a visitor WebSocket: type 1 text, 2 binary.
struct WsProxyMsg {
  std::int64_t msgType = 0;
  std::string data;
};

inline constexpr std::size_t kWsProxyQueueSize = 64;

struct WsProxyQueue {
  explicit WsProxyQueue(const boost::asio::any_io_executor& ex) : ch(ex, kWsProxyQueueSize) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WsProxyMsg)> ch;
};

struct TCPStream {
  std::string Code;
  // Ends the visitor's connection; empty for a visitor WebSocket stream.
  std::function<void()> CloseConn;
  std::shared_ptr<ReadySignal> ReadyCh;
};

}  // namespace rovel
