#pragma once
#include <string_view>

namespace rovel {

inline constexpr std::string_view kVersion = "4.9.36";
// The service's public domain, fixed when the program is built.
inline constexpr std::string_view kPublicDomain = "rovel.example";
// The standard subdomain base: "t." and the public domain.
inline constexpr std::string_view kDefaultSubdomainBase = "t.rovel.example";
// The seeded public address: the public domain and the default port.
inline constexpr std::string_view kDefaultPublicAddress = "rovel.example:6639";

}  // namespace rovel
