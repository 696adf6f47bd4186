#pragma once
// Request targets as the handlers see them: the raw path and query split, and the path
// percent-decoded (a '%' not followed by two hex digits makes a target unusable).
#include <optional>
#include <string>
#include <string_view>

namespace rovel::http {

std::optional<std::string> percentDecode(std::string_view s);

}  // namespace rovel::http
