#pragma once
// The tunnel registry: which connection holds each tunnel code. Every function takes the
// Server's lock only for its map work and never waits while holding it.
#include <memory>
#include <string>

#include "control/tunnel_conn.hpp"
#include "core/tunnel_metadata.hpp"

namespace rovel {
class Server;
}

namespace rovel::control {

struct AdmitDecision {
  enum Kind {
    admitted,  // the code was free (or held by `knownDead`); the newcomer is registered
    replaced,  // same client: the newcomer is registered, `holder` was removed
    occupied,  // another client holds it: probe `holder` before deciding
  } kind = admitted;
  std::shared_ptr<TunnelConn> holder;
  std::shared_ptr<TunnelMetadata> holderMeta;  // for `replaced`
};

// One atomic decision and, unless occupied, the insertion of `conn` and `meta`.
AdmitDecision admitTunnel(Server& s, const std::shared_ptr<TunnelConn>& conn,
                          const std::shared_ptr<TunnelMetadata>& meta, bool sameClient,
                          const std::shared_ptr<TunnelConn>& knownDead);

// Removes `conn` if it still holds its code. Returns whether it did, with its metadata.
struct Released {
  bool released = false;
  std::shared_ptr<TunnelMetadata> meta;
};
Released releaseTunnel(Server& s, const std::shared_ptr<TunnelConn>& conn);

// The live connection of a code, or null.
std::shared_ptr<TunnelConn> lookupTunnel(Server& s, const std::string& code);

// Closes and removes the answer queues of every request of `code` in flight.
void wakePendingRequests(Server& s, const std::string& code);

}  // namespace rovel::control
