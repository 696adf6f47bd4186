#pragma once
// One admitted control channel: its session loop, heartbeat and disconnect.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "control/tunnel_conn.hpp"
#include "core/stop_signal.hpp"

namespace rovel {
class Server;
}

namespace rovel::control {

struct TunnelSession {
  explicit TunnelSession(const boost::asio::any_io_executor& ex) : answers(ex, 1), done(ex) {}

  std::shared_ptr<TunnelConn> conn;
  std::string code;
  std::string tunnelID;
  std::string tunnelName;
  std::string peer;  // "ip:port" of the WebSocket's peer
  // Heartbeat answers (pong frames and "pong" messages); a second one while one waits is
  // dropped.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> answers;
  StopSignal done;  // fired by the disconnect; ends the heartbeat
};

// Reads and dispatches the client's messages until the connection ends, then runs the
// disconnect. Starts the heartbeat beside itself. Runs on the connection's strand.
boost::asio::awaitable<void> runSession(Server& s, std::shared_ptr<TunnelSession> session);

boost::asio::awaitable<void> runHeartbeat(Server& s, std::shared_ptr<TunnelSession> session);

// The payload of "tunnel_online" and "tunnel_offline".
std::string tunnelEventJson(std::string_view code, std::string_view name, std::string_view id);

// Takes the tunnel out of the registry (if this connection still holds it), records it
// offline and wakes whoever waits on it. Runs once per session.
boost::asio::awaitable<void> disconnect(Server& s, std::shared_ptr<TunnelSession> session);

}  // namespace rovel::control
