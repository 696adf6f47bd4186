#include "util/time.hpp"

#include <fmt/format.h>

namespace rovel {

std::string formatUTC(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string nowISO() {
  return formatUTC(std::time(nullptr));
}

}  // namespace rovel
