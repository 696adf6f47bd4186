// "client_info" and "p2p_info": what the client tells about its local service and about
// the addresses where visitors may reach it directly.
#include <mutex>

#include "control/session_handlers.hpp"
#include "core/server.hpp"
#include "db/tunnel_store.hpp"
#include "relay/visitor_addr.hpp"
#include "util/quote.hpp"

namespace rovel::control {

namespace asio = boost::asio;

asio::awaitable<void> handleClientInfo(Server& s, TunnelSession& session, ClientInfoMsg m) {
  // The database is written first, and its status is discarded. The in-memory copies are then
  // updated under s.mu whether or not that write succeeded.
  auto st = co_await db::UpdateTunnelClientInfo(*s.dbs, session.code, m.localPort, m.localHost);
  (void)st;
  s.log.printf("Tunnel {} client info: {}:{}", session.code, m.localHost, m.localPort);
  std::unique_lock lock(s.mu);
  // Memory is touched only for tunnels present in these maps. Subdomain services take the port
  // only, not the host.
  if (auto it = s.tunnelMeta.find(session.code); it != s.tunnelMeta.end()) {
    it->second->LocalHost = m.localHost;
    it->second->LocalPort = m.localPort;
  }
  if (auto it = s.subdomainServices.find(session.code); it != s.subdomainServices.end()) {
    it->second.local_port = m.localPort;
  }
}

namespace {

asio::awaitable<Status> storeOffer(Server& s, const TunnelSession& session, std::string offer,
                                   std::string directURL) {
  {
    // The lock sits in its own scope so s.mu is released before the database write is awaited.
    std::unique_lock lock(s.mu);
    if (auto it = s.tunnelMeta.find(session.code); it != s.tunnelMeta.end()) {
      it->second->P2PInfo = offer;
      it->second->PublicURL = directURL;
    }
  }
  co_return co_await db::UpdateTunnelP2PInfo(*s.dbs, session.code, std::move(offer),
                                             std::move(directURL));
}

}  // namespace

asio::awaitable<bool> handleP2PInfo(Server& s, TunnelSession& session, P2PInfoMsg m) {
  // One invalid URL rejects the whole message, and nothing is stored in memory or the database.
  for (const auto& url : m.offeredUrls) {
    if (!relay::isValidP2PURL(url)) {
      s.log.printf("Rejected P2P URL {} for tunnel {}", quoted(url), session.code);
      co_return false;
    }
  }
  if (!m.publicUrl.empty() && !relay::isValidP2PURL(m.publicUrl)) {
    s.log.printf("Rejected legacy P2P URL {} for tunnel {}", quoted(m.publicUrl), session.code);
    co_return false;
  }
  // urlCount is the length of the urls array, counting entries that are not objects. A non-empty
  // array takes precedence over public_url, and firstUrl becomes the PublicURL even when it is
  // empty.
  if (m.urlCount > 0) {
    auto offer = p2pOfferJson(m);
    auto size = offer.size();
    auto st = co_await storeOffer(s, session, std::move(offer), m.firstUrl);
    if (!st) {
      s.log.printf("Tunnel {} P2P info DB update FAILED: {}", session.code, st.error().message);
    } else {
      s.log.printf("Tunnel {} P2P mode: {}, stored {} bytes (memory+DB)", session.code, m.mode,
                   size);
    }
  } else if (!m.publicUrl.empty()) {
    auto st = co_await storeOffer(s, session, legacyP2POfferJson(m.publicUrl), m.publicUrl);
    if (!st) {
      s.log.printf("Tunnel {} P2P legacy DB update FAILED: {}", session.code, st.error().message);
    } else {
      s.log.printf("Tunnel {} P2P enabled (legacy): {} (memory+DB)", session.code, m.publicUrl);
    }
  } else {
    s.log.printf("Tunnel {} P2P info received but no urls or legacy URL (mode={})", session.code,
                 m.mode);
  }
  // Returns true even when the database update failed; only URL validation makes the handler
  // return false.
  co_return true;
}

}  // namespace rovel::control
