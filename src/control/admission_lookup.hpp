#pragma once
// Which tunnel a connecting client gets, decided before the WebSocket upgrade: by a user
// subdomain token, a tunnel token, or (without a key) the client's own id.
#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <string>
#include <variant>

#include "db/subdomain_store.hpp"
#include "db/tunnel_store.hpp"

namespace rovel {
class Server;
}

namespace rovel::control {

struct AdmissionTarget {
  db::TunnelPtr tunnel;
  bool isFree = false;
  bool subdomainOnly = false;
  db::SubdomainPtr subdomain;  // set for a user subdomain token
  std::string expiresAt;       // a free tunnel's expiry, for the greeting
};

// A plain-text HTTP answer that ends the admission before any upgrade.
struct Refusal {
  int status = 0;
  std::string text;
};

boost::asio::awaitable<std::variant<AdmissionTarget, Refusal>> resolveTunnel(Server& s,
                                                                             std::string key,
                                                                             std::string clientID);

// A free tunnel counts as expired from 60 seconds before its expires_at.
bool isFreeTunnelStillValid(const db::TunnelRecord& t, std::time_t now = std::time(nullptr));

// Whether the newcomer may take over a live connection of the same tunnel without a probe.
bool isSameClientConnection(bool isFree, const std::string& clientID, const db::TunnelRecord& t);

}  // namespace rovel::control
