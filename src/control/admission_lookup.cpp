/*
 * Decides which tunnel a connecting client is admitted to. resolveTunnel tries a non-empty key
 * first as a user subdomain token, then as a tunnel token; with no key it falls back to a free
 * tunnel owned by the client id, which is reused, reset or created. The subdomain and free paths
 * hold a lock from s.tunnelLocks, keyed by subdomain ID or client id, across all their reads and
 * writes. Every outcome is either an AdmissionTarget or a Refusal carrying an HTTP status and
 * text.
 */
#include "control/admission_lookup.hpp"

#include "core/server.hpp"
#include "db/db.hpp"
#include "util/time.hpp"

namespace rovel::control {

namespace asio = boost::asio;

namespace {

// Seconds cut from a free tunnel's expiry. With expires_at at T, the tunnel counts as valid only
// while now < T - 60, so at T - 60 it is already treated as expired.
constexpr std::time_t kValidityMargin = 60;

// The tunnel a user subdomain row names, or a new one linked to it.
asio::awaitable<std::variant<AdmissionTarget, Refusal>> subdomainTunnel(Server& s, std::string key,
                                                                        db::SubdomainPtr sub) {
  // Two first connections with the same token must not both create a tunnel.
  auto guard = co_await s.tunnelLocks.lock("subdomain:" + sub->ID);
  db::TunnelPtr tunnel;
  if (!sub->TunnelCode.empty()) {
    auto t = co_await db::GetTunnel(*s.dbs, sub->TunnelCode);
    if (t) tunnel = *t;
  }
  if (!tunnel) {
    // The cached row may predate the link to a tunnel made by an earlier connection.
    db::ForgetSubdomainToken(*s.dbs, key);
    auto fresh = co_await db::GetSubdomainByToken(*s.dbs, key);
    // The re-read row replaces the old one only when the lookup succeeded and found a row;
    // otherwise the original row is kept for the creation step below.
    if (fresh && *fresh) sub = *fresh;
    if (!sub->TunnelCode.empty()) {
      auto t = co_await db::GetTunnel(*s.dbs, sub->TunnelCode);
      if (t) tunnel = *t;
    }
  }
  if (!tunnel) {
    auto created =
        co_await db::CreateTunnelForSubdomain(*s.dbs, key, sub->Subdomain, sub->UserEmail);
    if (!created) co_return Refusal{500, "Failed to create subdomain tunnel"};
    // The link result is discarded, so admission goes on with the newly created tunnel whatever
    // the update returned.
    auto linked = co_await db::UpdateSubdomainTunnelCode(*s.dbs, sub->ID, created->code);
    (void)linked;
    s.log.printf("Subdomain tunnel created: {} -> {} (user: {})", sub->Subdomain, created->code,
                 sub->UserEmail);
    tunnel = std::make_shared<const db::TunnelRecord>(std::move(*created));
  }
  AdmissionTarget target;
  target.tunnel = std::move(tunnel);
  target.subdomainOnly = true;
  target.subdomain = std::move(sub);
  co_return target;
}

asio::awaitable<std::variant<AdmissionTarget, Refusal>> freeTunnel(Server& s,
                                                                   std::string clientID) {
  auto guard = co_await s.tunnelLocks.lock("client:" + clientID);
  // Only for log lines; substr returns the whole id when it is shorter than 8.
  auto shortID = clientID.substr(0, 8);
  db::TunnelPtr tunnel;
  if (auto found = co_await db::GetTunnelByClientID(*s.dbs, clientID); found) tunnel = *found;

  // Three cases: a valid existing tunnel is kept as is; an expired one is reset; no tunnel means a
  // new one is created.
  if (tunnel && isFreeTunnelStillValid(*tunnel)) {
    s.log.printf("Free client {}: reusing existing tunnel (still valid, same URL)", shortID);
  } else if (tunnel) {
    auto reset = co_await db::ResetTunnelForClient(*s.dbs, clientID);
    // Both a failed reset and a reset that yields no row refuse with 500.
    if (!reset || !*reset) co_return Refusal{500, "Failed to reset tunnel"};
    tunnel = *reset;
    s.log.printf("Free client {}: reset expired tunnel (new code, new 24h timer)", shortID);
  } else {
    auto created = co_await db::CreateTunnelForClient(*s.dbs, clientID);
    if (!created) co_return Refusal{500, "Failed to create tunnel"};
    tunnel = std::make_shared<const db::TunnelRecord>(std::move(*created));
    s.log.printf("Free client {}: created new tunnel", shortID);
  }
  AdmissionTarget target;
  target.isFree = true;
  // Empty when the record carries no expiry.
  target.expiresAt = tunnel->expires_at.value_or("");
  target.tunnel = std::move(tunnel);
  co_return target;
}

}  // namespace

asio::awaitable<std::variant<AdmissionTarget, Refusal>> resolveTunnel(Server& s, std::string key,
                                                                      std::string clientID) {
  // When a key is given, clientID is never consulted, even if the key matches nothing.
  if (!key.empty()) {
    auto sub = co_await db::GetSubdomainByToken(*s.dbs, key);
    // Subdomain tokens are tried before tunnel tokens, so a key found in both resolves as a
    // subdomain.
    if (sub && *sub) co_return co_await subdomainTunnel(s, std::move(key), *sub);

    auto t = co_await db::GetTunnelByToken(*s.dbs, key);
    // A lookup error and a missing row both give the same 403.
    if (!t || !*t) co_return Refusal{403, "Invalid key: tunnel not found"};
    AdmissionTarget target;
    target.subdomainOnly = (*t)->subdomain_only;
    target.tunnel = *t;
    co_return target;
  }
  // An empty id gets 401, and a present but short id gets 400.
  if (clientID.empty()) co_return Refusal{401, "Missing authentication key or client_id"};
  if (clientID.size() < db::kMinClientIDLength) {
    co_return Refusal{400, "client_id must be at least 8 characters"};
  }
  co_return co_await freeTunnel(s, std::move(clientID));
}

bool isFreeTunnelStillValid(const db::TunnelRecord& t, std::time_t now) {
  // A missing, empty or unparseable expiry counts as expired, which sends freeTunnel down the
  // reset path.
  if (!t.expires_at || t.expires_at->empty()) return false;
  auto expires = parseRFC3339(*t.expires_at);
  if (!expires) return false;
  return now < *expires - kValidityMargin;
}

bool isSameClientConnection(bool isFree, const std::string& clientID, const db::TunnelRecord& t) {
  // Free tunnels always pass. Otherwise both ids must be present and equal; an empty clientID
  // never matches, even if the stored id is also empty.
  if (isFree) return true;
  return !clientID.empty() && t.client_id && clientID == *t.client_id;
}

}  // namespace rovel::control
