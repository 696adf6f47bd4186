#pragma once
// Ids of relayed requests: the tunnel code, a hyphen, the routing mode's prefix, a hyphen and
// a random 63-bit number in lower-case hex. The session loop finds a tunnel's requests in
// flight by the leading code and hyphen.
#include <string>
#include <string_view>

namespace rovel::relay {

std::string genReqID(std::string_view code, std::string_view prefix);

}  // namespace rovel::relay
