#pragma once
// Which announced direct address suits a visitor: an IPv6 visitor prefers the client's IPv6
// address and falls back to its router-mapped one; an IPv4 visitor the other way round.
#include <string>
#include <string_view>

namespace rovel::relay {

struct P2PChoice {
  bool offered = false;  // the announcement parsed and lists at least one address
  std::string url;       // the chosen address; empty when none suits this visitor
};

P2PChoice chooseP2PURL(std::string_view p2pInfo, bool visitorIPv6);

}  // namespace rovel::relay
