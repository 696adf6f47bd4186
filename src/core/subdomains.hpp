#pragma once
// Subdomain names: the routing-map key and the rules for a name users may register.
#include <string>
#include <string_view>
#include <utility>

namespace rovel {

// Trimmed lower-case name, "|", trimmed lower-case base; an empty base means the built-in
// standard base (not the configured one).
std::string subdomainKey(std::string_view subdomain, std::string_view domainBase);

// {true, ""} for an acceptable name, else {false, the reason shown to the user}.
std::pair<bool, std::string> validateSubdomain(std::string_view name);

// Shows the first 4 and last 2 bytes of a secret and hides the rest ("****" when short).
std::string maskKey(std::string_view key);

}  // namespace rovel
