#pragma once
// Reading, stripping and naming cookies in request and answer headers.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_types.hpp"

namespace rovel::http {

// The first well-formed cookie of that name over every Cookie header, its value unquoted;
// nullopt when there is none.
std::optional<std::string> cookieValue(const Headers& headers, std::string_view name);

// A Cookie header without the pairs of the given names; "" when nothing is left.
std::string stripCookies(std::string_view cookieHeader,
                         std::initializer_list<std::string_view> names);

// The cookie name a Set-Cookie value sets (the text before '=', trimmed).
std::string_view setCookieName(std::string_view setCookie);

}  // namespace rovel::http
