/*
 * Keeps the Server's tunnel maps consistent under s.mu. Admission writes a connection and its
 * metadata under its code together, and release removes both, but only for the connection that
 * still holds the code. Lookup reads under a shared lock, and waking closes a code's in-flight
 * answer queues. Because release checks the holder, a replaced connection's later release leaves
 * its successor in place.
 */
#include "control/registry.hpp"

#include <mutex>

#include "core/server.hpp"
#include "relay/pending_request.hpp"

namespace rovel::control {

AdmitDecision admitTunnel(Server& s, const std::shared_ptr<TunnelConn>& conn,
                          const std::shared_ptr<TunnelMetadata>& meta, bool sameClient,
                          const std::shared_ptr<TunnelConn>& knownDead) {
  AdmitDecision d;
  std::unique_lock lock(s.mu);
  auto it = s.activeTunnels.find(conn->Code);
  if (it != s.activeTunnels.end()) {
    // A same-client reconnect hands back the old holder and its metadata for the caller to retire;
    // the map entries are then overwritten below.
    if (sameClient) {
      d.kind = AdmitDecision::replaced;
      d.holder = it->second;
      if (auto m = s.tunnelMeta.find(conn->Code); m != s.tunnelMeta.end()) d.holderMeta = m->second;
    } else if (it->second != knownDead) {
      d.kind = AdmitDecision::occupied;
      d.holder = it->second;
      return d;
    }
  }
  s.activeTunnels[conn->Code] = conn;
  s.tunnelMeta[conn->Code] = meta;
  return d;
}

Released releaseTunnel(Server& s, const std::shared_ptr<TunnelConn>& conn) {
  Released r;
  std::unique_lock lock(s.mu);
  auto it = s.activeTunnels.find(conn->Code);
  // This compares pointers, so a connection that was replaced no longer matches; its release is a
  // no-op with released=false.
  if (it == s.activeTunnels.end() || it->second != conn) return r;
  s.activeTunnels.erase(it);
  r.released = true;
  if (auto m = s.tunnelMeta.find(conn->Code); m != s.tunnelMeta.end()) {
    r.meta = m->second;
    s.tunnelMeta.erase(m);
  }
  return r;
}

std::shared_ptr<TunnelConn> lookupTunnel(Server& s, const std::string& code) {
  std::shared_lock lock(s.mu);
  auto it = s.activeTunnels.find(code);
  return it == s.activeTunnels.end() ? nullptr : it->second;
}

void wakePendingRequests(Server& s, const std::string& code) {
  // The trailing hyphen keeps code "ab" from matching ids of code "abc", such as "abc-1".
  auto prefix = code + "-";
  std::unique_lock lock(s.mu);
  for (auto it = s.pendingReqs.begin(); it != s.pendingReqs.end();) {
    if (it->first.starts_with(prefix)) {
      it->second->queue.close();
      it = s.pendingReqs.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace rovel::control
