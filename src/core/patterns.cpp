/*
 * Character checks for tunnel codes and subdomain names, and a case-insensitive test for
 * hop-by-hop header names.
 */
#include "core/patterns.hpp"

#include <algorithm>
#include <array>

#include "core/http_types.hpp"

namespace rovel {
namespace {

bool lowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// Exactly eight uppercase letters or digits, e.g. AB12CD34; any lowercase letter fails.
bool isTunnelCode(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

bool matchesSubdomainPattern(std::string_view s) {
  // Lowercase letters, digits and hyphens, neither starting nor ending with a hyphen: my-app
  // passes, -app and My fail. No length is checked.
  if (s.empty() || !lowerAlnum(s.front()) || !lowerAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return lowerAlnum(c) || c == '-'; });
}

bool isHopByHopHeader(std::string_view name) {
  // Entries are lowercase, and iequals lets Host or HOST match too; the array size must equal the
  // count of names.
  static constexpr std::array<std::string_view, 9> kHopByHop = {"host",
                                                                "connection",
                                                                "keep-alive",
                                                                "proxy-authenticate",
                                                                "proxy-authorization",
                                                                "te",
                                                                "trailers",
                                                                "transfer-encoding",
                                                                "upgrade"};
  return std::any_of(kHopByHop.begin(), kHopByHop.end(),
                     [&](std::string_view h) { return http::iequals(h, name); });
}

}  // namespace rovel
