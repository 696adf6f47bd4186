#pragma once
// Who the visitor is and which direct address may be offered to them: the visitor's address as
// far as it can be trusted, its family, and the check of client-announced direct addresses.
#include <string>
#include <string_view>

#include "core/http_types.hpp"

namespace rovel::relay {

// The visitor's address. `remoteAddr` is the connection's peer as "ip:port" ("[ip]:port" for
// IPv6). Only a trusted proxy may name another address through X-Real-IP, else the first
// element of X-Forwarded-For; otherwise the peer is returned unchanged, port included.
std::string getVisitorIP(std::string_view remoteAddr, const http::Headers& headers);

// "127.0.0.1", "::1", "localhost", or an address in a private range (10/8, 172.16/12,
// 192.168/16, fc00::/7).
bool isTrustedProxy(std::string_view addr);

// Whether an address, with or without port and brackets, is IPv6.
bool isIPv6Addr(std::string_view addr);

// Whether a client-announced URL may be offered to visitors: http or https, a host, and not a
// private, loopback or link-local address.
bool isValidP2PURL(std::string_view url);

}  // namespace rovel::relay
