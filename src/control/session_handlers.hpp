#pragma once
// Handlers of the session loop for the messages that change the tunnel's state.
#include <boost/asio/awaitable.hpp>

#include "control/messages.hpp"
#include "control/session.hpp"

namespace rovel::control {

// The local service's host and port.
boost::asio::awaitable<void> handleClientInfo(Server& s, TunnelSession& session, ClientInfoMsg m);
// The client's direct-connection offer; false when an offered address is refused, which
// ends the session.
boost::asio::awaitable<bool> handleP2PInfo(Server& s, TunnelSession& session, P2PInfoMsg m);
// Publication of the client's local TCP services on public ports.
boost::asio::awaitable<void> handleTcpRegister(Server& s, TunnelSession& session, TcpRegisterMsg m);

}  // namespace rovel::control
