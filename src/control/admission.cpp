// `/ws`: the admission of a tunnel client. The tunnel is decided and the WebSocket upgraded
// before anything is locked; the registry decision is one short critical section; a probe
// of a connection that holds the tunnel runs outside every lock. Admissions and disconnects
// of one code are serialised so their database writes land in order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "control/admission_lookup.hpp"
#include "control/messages.hpp"
#include "control/registry.hpp"
#include "control/session.hpp"
#include "core/http_server.hpp"
#include "core/server.hpp"
#include "core/spawn.hpp"
#include "core/subdomains.hpp"
#include "db/account_store.hpp"
#include "util/query.hpp"
#include "util/time.hpp"

namespace rovel {

namespace asio = boost::asio;
using control::AdmitDecision;

namespace {

asio::awaitable<void> refusePlain(http::Exchange& ex, int status, std::string text) {
  http::Response res;
  res.status = status;
  res.headers.add("Content-Type", "text/plain; charset=utf-8");
  res.headers.add("X-Content-Type-Options", "nosniff");
  res.body = std::move(text) + "\n";
  co_await ex.respond(std::move(res));
}

asio::awaitable<void> saveTraffic(Server& s, std::string code,
                                  std::shared_ptr<TunnelMetadata> meta) {
  // The three counters are loaded one at a time, so they form a snapshot only if the connection
  // has stopped counting.
  auto st = co_await db::UpdateTunnelTraffic(*s.dbs, std::move(code), meta->BytesIn.load(),
                                             meta->BytesOut.load(), meta->RequestCount.load());
  (void)st;
}

asio::awaitable<void> closeReplaced(std::shared_ptr<TunnelConn> old, std::chrono::milliseconds d) {
  // Close() runs whether or not the close frame was written within d.
  auto st = co_await old->WriteClose(4009, "Replaced by newer connection (same client)", d);
  (void)st;
  old->Close();
}

// The rate of a user subdomain tunnel depends on whether its owner is a VIP.
asio::awaitable<double> tunnelRate(Server& s, const db::SubdomainPtr& sub) {
  if (!sub) co_return kDefaultTunnelRate;
  auto row = co_await db::GetUserSubdomainByNameAndBase(*s.dbs, sub->Subdomain, sub->DomainBase);
  // Both a failed query and a missing row fall back to the default rate; the same holds for the
  // owner below.
  if (!row || !*row) co_return kDefaultTunnelRate;
  auto owner = co_await db::GetUserByEmail(*s.dbs, (*row)->UserEmail);
  if (!owner || !*owner || !(*owner)->IsVIP) co_return kDefaultTunnelRate;
  co_return kVIPTunnelRate;
}

std::string connectedJson(const Server& s, const control::AdmissionTarget& target,
                          const std::string& domain, const std::string& peer, bool keyed) {
  const auto& t = *target.tunnel;
  control::ConnectedMsg m;
  m.clientIp = peer;
  // A code tunnel gets a URL with its code as the path. A subdomain-only tunnel gets one only if
  // its subdomain name is non-empty; otherwise the message carries no URL.
  if (!target.subdomainOnly) {
    m.tunnelCode = t.code;
    m.publicUrl = "https://" + domain + "/" + t.code;
  } else if (target.subdomain && !target.subdomain->Subdomain.empty()) {
    const auto& base =
        target.subdomain->DomainBase.empty() ? s.cfg.SubdomainBase : target.subdomain->DomainBase;
    auto url = "https://" + target.subdomain->Subdomain + "." + base;
    m.publicUrl = url;
    m.subdomainUrl = url;
    m.subdomainOnly = true;
    m.subdomain = target.subdomain->Subdomain;
  }
  if (target.isFree && !target.expiresAt.empty()) m.expiresAt = target.expiresAt;
  // The auth token goes out only when the client did not connect with a key.
  if (!keyed && t.auth_token) m.authToken = *t.auth_token;
  return control::encode(m);
}

// Enters the subdomain in the routing map; an entry left by a tunnel that is gone yields.
asio::awaitable<void> registerSubdomain(Server& s, const db::UserSubdomain& sub,
                                        const std::string& code) {
  const auto& base = sub.DomainBase.empty() ? s.cfg.SubdomainBase : sub.DomainBase;
  auto key = subdomainKey(sub.Subdomain, base);
  {
    std::unique_lock lock(s.mu);
    auto it = s.subdomainMap.find(key);
    // The old entry is dropped only if it names another code whose tunnel is no longer active. In
    // every case the key is then pointed at this code.
    if (it != s.subdomainMap.end() && it->second != code && !s.activeTunnels.contains(it->second)) {
      s.subdomainServices.erase(it->second);
      s.subdomainMap.erase(it);
    }
    s.subdomainMap[key] = code;
    SubdomainService svc;
    svc.subdomain = sub.Subdomain;
    svc.domain_base = base;
    svc.subdomain_url = "https://" + sub.Subdomain + "." + base;
    s.subdomainServices[code] = std::move(svc);
  }
  // The status update runs after the lock is released, so no database wait happens while s.mu is
  // held.
  auto st = co_await db::UpdateSubdomainStatus(*s.dbs, sub.ID, "active");
  (void)st;
  s.log.printf("Auto-registered subdomain: {}.{} -> tunnel {} (subdomain-only)", sub.Subdomain,
               base, code);
}

}  // namespace

asio::awaitable<void> Server::websocketHandler(http::Exchange& ex) {
  const auto& req = ex.request();
  auto key = queryValue(req.query(), "key").value_or("");
  auto clientID = queryValue(req.query(), "client_id").value_or("");

  // The tunnel is resolved before the upgrade, so a refusal is still a plain HTTP response.
  auto resolved = co_await control::resolveTunnel(*this, key, clientID);
  if (auto* refusal = std::get_if<control::Refusal>(&resolved)) {
    co_return co_await refusePlain(ex, refusal->status, refusal->text);
  }
  auto target = std::get<control::AdmissionTarget>(std::move(resolved));
  const auto& tunnel = *target.tunnel;
  const std::string code = tunnel.code;
  bool sameClient = control::isSameClientConnection(target.isFree, clientID, tunnel);

  auto upgraded = co_await ex.upgradeWebSocket(WebSocketOptions{});
  if (!upgraded) {
    log.printf("WebSocket upgrade failed: {}", upgraded.error().message);
    co_return;
  }
  auto ws = std::move(*upgraded);
  // The rate lookup below makes database queries; it runs before the per-code lock is taken, so
  // those waits do not hold up other admissions of this code.
  auto conn = std::make_shared<TunnelConn>(TunnelConn{code, ws});
  auto meta = std::make_shared<TunnelMetadata>();
  meta->ConnectedAt = nowISO();
  auto rate = co_await tunnelRate(*this, target.subdomain);
  meta->Limiter = std::make_shared<TokenBucket>(rate, rate);

  // Held from the decision through the database writes below, so the writes of two admissions or
  // disconnects of one code cannot interleave.
  auto guard = co_await tunnelLocks.lock("code:" + code);
  std::shared_ptr<TunnelConn> dead;
  for (;;) {
    auto d = control::admitTunnel(*this, conn, meta, sameClient, dead);
    if (d.kind == AdmitDecision::replaced) {
      log.printf("Tunnel {}: same client reconnecting, taking over old connection", code);
      if (d.holderMeta)
        spawnLogged(executor, saveTraffic(*this, code, d.holderMeta), log, "save traffic");
      // The old connection is closed on its own executor, and both tasks are spawned, so neither
      // delays this admission.
      spawnLogged(d.holder->Conn->executor(), closeReplaced(d.holder, timing.closeFrameDeadline),
                  log, "close replaced connection");
    }
    if (d.kind != AdmitDecision::occupied) break;

    // The ping's deadline is the configured probe timeout, but never less than 1 second.
    auto probe = co_await d.holder->WritePing(
        "probe", std::chrono::seconds(std::max<int64_t>(1, cfg.DuplicateProbeTimeout)));
    if (probe.ok()) {
      // The lock is released before the slow close of the new socket; the holder keeps the tunnel.
      guard.unlock();
      log.printf("Tunnel {}: rejecting duplicate connection (tunnel already active)", code);
      auto st = co_await ws->close(4010, "Tunnel already occupied by another connection",
                                   timing.closeFrameDeadline);
      (void)st;
      co_return;
    }
    log.printf("Tunnel {}: existing connection is dead (ping probe failed: {}), allowing takeover",
               code, probe.error().message);
    // The dead holder is closed and passed as `dead` into the next admitTunnel call, and the
    // decision is made again.
    d.holder->Close();
    dead = d.holder;
  }

  auto st = co_await db::UpdateTunnelStatus(*dbs, code, "online");
  (void)st;
  broadcastSSE("tunnel_online", control::tunnelEventJson(tunnel.code, tunnel.name, tunnel.id));

  const std::string peer = ws->remoteAddr();
  auto domain = co_await getServerDomain();
  // The last argument is true exactly when the client connected with a key.
  st = co_await conn->WriteJSON(connectedJson(*this, target, domain, peer, !key.empty()));
  (void)st;
  st = co_await db::UpdateTunnelP2PInfo(*dbs, code, std::nullopt, std::string());
  (void)st;
  if (target.subdomain) co_await registerSubdomain(*this, *target.subdomain, code);
  st = co_await db::AddLog(*dbs, tunnel.id, "connect", "client connected (IP: " + peer + ")", peer,
                           0, 0);
  (void)st;
  // Released before the session starts, so the session's lifetime does not hold the per-code lock.
  guard.unlock();

  auto session = std::make_shared<control::TunnelSession>(ws->executor());
  session->conn = conn;
  session->code = code;
  session->tunnelID = tunnel.id;
  session->tunnelName = tunnel.name;
  session->peer = peer;
  co_await control::runSession(*this, std::move(session));
}

}  // namespace rovel
