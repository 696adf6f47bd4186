#include "relay/visitor_addr.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "util/ascii.hpp"

namespace rovel::relay {
namespace {

namespace ip = boost::asio::ip;

bool contains(std::string_view s, char c) {
  return s.find(c) != std::string_view::npos;
}

// An address literal, or none. make_address reads the text through c_str(), so a NUL would
// cut it short and pass a prefix: such text is no address. A zone ("fe80::1%eth0") is taken
// off and the address alone decides; resolving it would ask the kernel about an interface
// name that a peer or a header chose.
std::optional<ip::address> parseIP(std::string_view text) {
  if (contains(text, '\0')) return std::nullopt;
  boost::system::error_code ec;
  if (auto zone = text.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == text.size()) return std::nullopt;
    auto v6 = ip::make_address_v6(text.substr(0, zone), ec);
    if (ec) return std::nullopt;
    return ip::address(v6);
  }
  auto addr = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return addr;
}

// ::ffff:a.b.c.d is classified as a.b.c.d: a mapped private or loopback address is still one.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool isPrivate(const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (a.to_v6().to_bytes()[0] & 0xfe) == 0xfc;
}

bool isLinkLocalUnicast(const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  return a.to_v6().is_link_local();
}

// The host of an unbracketed "host:port": the last ':' starts the port (any text); a host with
// a ':' of its own, or a bracket anywhere, makes it no host:port at all.
std::optional<std::string_view> hostOfHostPort(std::string_view hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = hp.substr(0, colon);
  if (contains(host, ':') || contains(hp, '[') || contains(hp, ']')) return std::nullopt;
  return host;
}

}  // namespace

std::string getVisitorIP(std::string_view remoteAddr, const http::Headers& headers) {
  std::string_view peer = remoteAddr;
  if (auto colon = peer.rfind(':'); colon != std::string_view::npos && colon > 0) {
    peer = peer.substr(0, colon);
  }
  if (peer.ends_with(']')) peer.remove_suffix(1);
  if (peer.starts_with('[')) peer.remove_prefix(1);

  if (isTrustedProxy(peer)) {
    if (auto real = headers.get("X-Real-IP"); !real.empty()) return std::string(real);
    // A non-empty header whose first element is blank names nobody: "" is the answer then.
    if (auto chain = headers.get("X-Forwarded-For"); !chain.empty()) {
      return std::string(trimSpace(chain.substr(0, chain.find(','))));
    }
  }
  return std::string(remoteAddr);
}

bool isTrustedProxy(std::string_view addr) {
  // Loopback is trusted by these spellings only: 127.0.0.2 or 0::1 are not.
  if (addr == "127.0.0.1" || addr == "::1" || addr == "localhost") return true;
  auto parsed = parseIP(addr);
  return parsed && isPrivate(unmapped(*parsed));
}

bool isIPv6Addr(std::string_view addr) {
  // The family is read from the text, so ::ffff:1.2.3.4 counts as IPv6.
  if (addr.starts_with('[')) {
    if (auto end = addr.find(']', 1); end != std::string_view::npos) {
      auto inner = addr.substr(1, end - 1);
      return parseIP(inner) && contains(inner, ':');
    }
  }
  if (parseIP(addr)) return contains(addr, ':');
  if (auto host = hostOfHostPort(addr); host && parseIP(*host)) return contains(*host, ':');
  // Neither an address nor address:port: a bare colon-laden text without dots is taken as IPv6.
  return contains(addr, ':') && !contains(addr, '.');
}

bool isValidP2PURL(std::string_view url) {
  // RFC 3986, stricter than some parsers: a space or '|' in the path, a non-ASCII host or a
  // zone in brackets fail here. A refused address only keeps its visitors on the relay.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  // Boost.URL 1.81 reads "http://host:8x/" as port "8" and a path "x/": after an authority the
  // path must be empty or start with '/', so anything else is a bad port.
  auto path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && !path.starts_with('/')) return false;
  auto scheme = parsed->scheme_id();  // compared without regard to case
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;

  switch (parsed->host_type()) {
    case boost::urls::host_type::name:
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      break;
    default:  // no authority, or an IPvFuture literal that no browser can reach
      return false;
  }
  // Decoded and without brackets: an escaped literal ("%31%32%37.0.0.1") is judged as the
  // address a browser would go to.
  std::string host = parsed->host_address();
  if (host.empty()) return false;
  auto addr = parseIP(host);
  if (!addr) return true;  // a host name
  auto a = unmapped(*addr);
  return !isPrivate(a) && !a.is_loopback() && !isLinkLocalUnicast(a);
}

}  // namespace rovel::relay
