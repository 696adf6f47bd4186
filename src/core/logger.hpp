#pragma once
// The process logger: "YYYY/MM/DD HH:MM:SS [tunnel] message", local time, one write per line.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace rovel {

class Logger {
 public:
  // Writes whole lines to `fd` (standard output by default).
  explicit Logger(int fd = 1);
  // Sends whole lines to `sink` instead (tests).
  explicit Logger(std::function<void(std::string_view)> sink);

  // Logs one entry; a newline is added unless the message ends in one.
  void print(std::string_view message) const;

  template <class... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) const {
    print(fmt::format(f, std::forward<Args>(args)...));
  }

  static constexpr std::string_view kPrefix = "[tunnel] ";

 private:
  std::function<void(std::string_view)> sink_;
};

// The line a message becomes at the given local time fields (exposed for tests).
std::string formatLogLine(std::string_view message, int year, int month, int day, int hour,
                          int minute, int second);

}  // namespace rovel
