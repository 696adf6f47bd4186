// The end of a control channel. Requests waiting on the tunnel are woken at once; the
// registry removal and the database writes run under the tunnel's lock, so an old
// session's "offline" can never land after a newer session's "online".
#include "control/registry.hpp"
#include "control/session.hpp"
#include "core/server.hpp"
#include "db/tunnel_store.hpp"
#include "util/json.hpp"

namespace rovel::control {

namespace asio = boost::asio;

std::string tunnelEventJson(std::string_view code, std::string_view name, std::string_view id) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.stringField("code", code);
  w.stringField("name", name);
  w.stringField("tunnel_id", id);
  w.endObject();
  return out;
}

asio::awaitable<void> disconnect(Server& s, std::shared_ptr<TunnelSession> session) {
  session->done.fire();
  session->conn->Close();
  wakePendingRequests(s, session->code);

  auto guard = co_await s.tunnelLocks.lock("code:" + session->code);
  auto released = releaseTunnel(s, session->conn);
  if (!released.released) co_return;

  if (const auto& meta = released.meta) {
    auto st = co_await db::UpdateTunnelTraffic(*s.dbs, session->code, meta->BytesIn.load(),
                                               meta->BytesOut.load(), meta->RequestCount.load());
    (void)st;
  }
  auto st = co_await db::UpdateTunnelStatus(*s.dbs, session->code, "offline");
  (void)st;
  st = co_await db::AddLog(*s.dbs, session->tunnelID, "disconnect",
                           "client disconnected (IP: " + session->peer + ")", session->peer, 0, 0);
  (void)st;

  s.broadcastSSE("tunnel_offline",
                 tunnelEventJson(session->code, session->tunnelName, session->tunnelID));
  guard.unlock();
  // Streams, ports and the subdomain mapping of the tunnel are released here as those
  // relays come into being.
}

}  // namespace rovel::control
