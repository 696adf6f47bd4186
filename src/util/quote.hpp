#pragma once
#include <string>
#include <string_view>

namespace rovel {

// A double-quoted, escaped copy for log lines: quotes, backslashes, control characters and
// bytes that are not UTF-8 are escaped (\n, \t, \x01, \u00ad style), printable UTF-8 is kept,
// so a hostile text cannot forge a log line.
std::string quoted(std::string_view s);

}  // namespace rovel
