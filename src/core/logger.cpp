/*
 * Formats log lines with a local-time stamp and the [tunnel] prefix and hands each whole line to a
 * sink, by default one writing it to a file descriptor.
 */
#include "core/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace rovel {

std::string formatLogLine(std::string_view message, int year, int month, int day, int hour,
                          int minute, int second) {
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}{}", year, month, day,
                                 hour, minute, second, Logger::kPrefix, message);
  // A message already ending in a newline gets no second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

Logger::Logger(int fd)
    : sink_([fd](std::string_view line) {
        // One write per line keeps lines from concurrent tasks whole.
        while (!line.empty()) {
          ssize_t n = ::write(fd, line.data(), line.size());
          // A write interrupted by a signal is retried; any other failure or a zero-byte write
          // drops the rest of the line.
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          line.remove_prefix(static_cast<size_t>(n));
        }
      }) {}

Logger::Logger(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

void Logger::print(std::string_view message) const {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r avoids the shared static buffer of localtime, so concurrent prints do not clash.
  localtime_r(&t, &tm);
  sink_(formatLogLine(message, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec));
}

}  // namespace rovel
