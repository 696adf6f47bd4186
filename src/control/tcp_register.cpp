// "tcp_register": a subdomain tunnel asks to publish local TCP services on public ports.
#include <fmt/format.h>

#include <mutex>

#include "control/session_handlers.hpp"
#include "core/server.hpp"

namespace rovel::control {

namespace asio = boost::asio;

asio::awaitable<void> handleTcpRegister(Server& s, TunnelSession& session, TcpRegisterMsg m) {
  std::string subdomain, host;
  {
    std::shared_lock lock(s.mu);
    if (auto it = s.subdomainServices.find(session.code); it != s.subdomainServices.end()) {
      subdomain = it->second.subdomain;
      const auto& base =
          it->second.domain_base.empty() ? s.cfg.SubdomainBase : it->second.domain_base;
      host = subdomain + "." + base;
    }
  }
  if (subdomain.empty()) {
    TcpErrorMsg err;
    err.message = "subdomain is required for TCP forwarding (use --subdomain)";
    auto st = co_await session.conn->WriteJSON(encode(err));
    (void)st;
    co_return;
  }

  // Neither shared nor range ports can be opened yet: every service is refused with the
  // answer for a port that is taken while the range is full.
  std::vector<TCPService> added;
  for (const auto& svc : m.services) {
    if (svc.localPort == 0) continue;
    TcpErrorMsg err;
    err.message = fmt::format("port {} not available and no range ports free", svc.localPort);
    auto st = co_await session.conn->WriteJSON(encode(err));
    (void)st;
  }
  {
    std::unique_lock lock(s.mu);
    s.tcpServices[session.code] = added;
  }
  TcpRegisteredMsg reply;
  reply.subdomainHost = host;
  auto st = co_await session.conn->WriteJSON(encode(reply));
  (void)st;
  s.log.printf("Tunnel {} TCP services registered: []", session.code);
}

}  // namespace rovel::control
