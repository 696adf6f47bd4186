/*
 * Formats request ids from the code, the prefix and secureRandom64 with its top bit shifted off.
 */
#include "relay/request_id.hpp"

#include <fmt/format.h>

#include "db/ids.hpp"

namespace rovel::relay {

std::string genReqID(std::string_view code, std::string_view prefix) {
  return fmt::format("{}-{}-{:x}", code, prefix, db::secureRandom64() >> 1);
}

}  // namespace rovel::relay
