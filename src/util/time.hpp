#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace rovel {

// UTC time as YYYY-MM-DDTHH:MM:SSZ: fixed width, so text order is time order.
std::string formatUTC(std::time_t t);
// The current time in that form.
std::string nowISO();
// An RFC 3339 time ("2024-05-01T10:00:00Z", "…T10:00:00.5+02:00") as seconds since the
// epoch (fractions dropped); nullopt when the text is not one.
std::optional<std::time_t> parseRFC3339(std::string_view text);

}  // namespace rovel
