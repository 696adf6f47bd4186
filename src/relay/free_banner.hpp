#pragma once
// The notice written after every HTML page a free tunnel serves by its path address: a bar
// at the bottom of the window with a link to register, a report button and a close button.
#include <string_view>

namespace rovel::relay {

extern const std::string_view kFreeTunnelBanner;

}  // namespace rovel::relay
