#pragma once
// The fixed text patterns shared by the routing code: tunnel codes, subdomain labels and the
// hop-by-hop request headers a relay never forwards.
#include <string_view>

namespace rovel {

// ^[A-Z0-9]{8}$
bool isTunnelCode(std::string_view s);

// ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$ : one lower-case DNS label.
bool matchesSubdomainPattern(std::string_view s);

// Host, Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization, TE, Trailers,
// Transfer-Encoding and Upgrade, in any letter case.
bool isHopByHopHeader(std::string_view name);

}  // namespace rovel
