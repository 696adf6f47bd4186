#pragma once
// One accepted control channel: the tunnel code and its WebSocket. Any task may write on
// it; data messages go out one at a time, each with a 10-second write deadline, while
// control frames (probe, heartbeat ping, close) may go out beside a data write.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/websocket.hpp"
#include "util/result.hpp"

namespace rovel {

inline constexpr std::chrono::milliseconds kControlWriteDeadline{10000};

struct TunnelConn {
  std::string Code;
  std::shared_ptr<WebSocket> Conn;

  // One JSON text message (already encoded).
  boost::asio::awaitable<Status> WriteJSON(std::string text) const {
    return Conn->write(false, std::move(text), kControlWriteDeadline);
  }
  boost::asio::awaitable<Status> WriteMessage(bool binary, std::string data) const {
    return Conn->write(binary, std::move(data), kControlWriteDeadline);
  }
  boost::asio::awaitable<Status> WritePing(std::string payload,
                                           std::chrono::milliseconds deadline) const {
    return Conn->ping(std::move(payload), deadline);
  }
  // The close frame, then the end of the connection.
  boost::asio::awaitable<Status> WriteClose(std::uint16_t code, std::string reason,
                                            std::chrono::milliseconds deadline) const {
    return Conn->close(code, std::move(reason), deadline);
  }
  void Close() const { Conn->abort(); }
};

}  // namespace rovel
