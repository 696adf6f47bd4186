/*
 * Builds the key under which a subdomain is routed, checks a name a user asks for, and masks
 * secrets for display. The functions share no state.
 */
#include "core/subdomains.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/build_info.hpp"
#include "core/patterns.hpp"
#include "util/ascii.hpp"

namespace rovel {

// The base is trimmed before the empty check, so a base of only spaces also falls back to
// kDefaultSubdomainBase, which is lower-cased like any other; for "  Foo " the key is "foo|"
// followed by that base.
std::string subdomainKey(std::string_view subdomain, std::string_view domainBase) {
  auto base = trimSpace(domainBase);
  if (base.empty()) base = kDefaultSubdomainBase;
  return asciiLower(trimSpace(subdomain)) + "|" + asciiLower(base);
}

// The name is neither trimmed nor lower-cased, so "Foo" fails the pattern check; the checks run in
// order (empty, at least 3, at most 63, pattern, reserved) and the first that fails gives the
// message.
std::pair<bool, std::string> validateSubdomain(std::string_view name) {
  if (name.empty()) return {false, "subdomain cannot be empty"};
  if (name.size() < 3) return {false, "subdomain must be at least 3 characters"};
  if (name.size() > 63) return {false, "subdomain cannot exceed 63 characters"};
  if (!matchesSubdomainPattern(name)) {
    return {false, "subdomain can only contain lowercase letters, digits, and hyphens"};
  }
  static constexpr std::array<std::string_view, 8> reserved = {"www", "api", "admin", "mail",
                                                               "ftp", "ns",  "dns",   "mx"};
  if (std::find(reserved.begin(), reserved.end(), name) != reserved.end()) {
    return {false, "subdomain '" + std::string(name) + "' is reserved"};
  }
  return {true, ""};
}

// Keys longer than 6 bytes keep their length: "abcdefghij" becomes "abcd****ij"; 6 bytes or fewer
// always give exactly four stars.
std::string maskKey(std::string_view key) {
  if (key.size() <= 6) return "****";
  return std::string(key.substr(0, 4)) + std::string(key.size() - 6, '*') +
         std::string(key.substr(key.size() - 2));
}

}  // namespace rovel
