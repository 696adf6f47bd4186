#pragma once
#include <ctime>
#include <string>

namespace rovel {

// UTC time as YYYY-MM-DDTHH:MM:SSZ: fixed width, so text order is time order.
std::string formatUTC(std::time_t t);
// The current time in that form.
std::string nowISO();

}  // namespace rovel
