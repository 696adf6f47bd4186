#pragma once
// Reading raw URL query strings the way browsers and HTTP clients write them.
#include <optional>
#include <string>
#include <string_view>

namespace rovel {

// The first value of `name` in a raw query ("a=1&b=x+y"), percent- and plus-decoded.
// Pairs whose escapes are malformed are skipped; nullopt when the name is absent.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace rovel
