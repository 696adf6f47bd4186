#pragma once
#include <optional>
#include <string_view>

namespace rovel {

// The web file at `path` (relative to web/) compiled into the program, if it is there.
std::optional<std::string_view> embeddedFile(std::string_view path);

}  // namespace rovel
