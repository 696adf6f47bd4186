#pragma once
// Paths the server keeps for itself even for a visitor of a free tunnel: the console, the
// account and agent API, downloads, the tunnel endpoint and a few assets.
#include <string_view>

namespace rovel {

bool isRovelInternalPath(std::string_view path);

}  // namespace rovel
