/*
 * Tests configuration loading. It covers scanEnvInt's parsing rules, DefaultConfig reading the
 * environment with fallbacks, validateConfig resetting unusable values while logging warnings, and
 * the logger's line format.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/logger.hpp"

namespace rovel {
namespace {

TEST(ConfigScan, IntegerRules) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // 6639 is the fallback. Leading blanks, a sign and trailing junk are accepted, while zero, a
  // missing number or a value outside int64 gives the fallback.
  const std::vector<Case> cases = {
      {"7001", 7001},
      {" 7001", 7001},
      {"\t 7001", 7001},
      {"7001x", 7001},
      {"8080abc", 8080},
      {"+42", 42},
      {"-5", -5},
      {"abc", 6639},
      {"0", 6639},
      {"-0", 6639},
      {"", 6639},
      {"+", 6639},
      {"- 5", 6639},
      {"x1", 6639},
      {"00012", 12},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 6639},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 6639},
      {"99999999999999999999999", 6639},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanEnvInt(c.value, 6639), c.want) << "value '" << c.value << "'";
  }
}

TEST(ConfigScan, EnvironmentAndDefaults) {
  // Environment variables are process-wide, so those set here are unset at the end.
  setenv("SERVER_PORT", "abc", 1);
  setenv("HEARTBEAT_PING_INTERVAL", "0", 1);
  setenv("SUBDOMAIN_BASE", "", 1);
  setenv("SUBDOMAIN_BASE2", " spaced ", 1);
  unsetenv("DATABASE_URL");
  Config c = DefaultConfig();
  // The unusable "abc" and "0" fall back to defaults, and so does the empty SUBDOMAIN_BASE.
  EXPECT_EQ(c.ServerPort, 6639);
  EXPECT_EQ(c.HeartbeatPingInterval, 30);
  EXPECT_EQ(c.SubdomainBase, "t.rovel.example");
  EXPECT_EQ(c.SubdomainBase2, " spaced ");  // text settings are not trimmed
  EXPECT_EQ(c.DatabaseURL, "postgres://rovel@127.0.0.1:5432/rovel?sslmode=disable");
  EXPECT_EQ(c.SubdomainPort, 6640);
  EXPECT_EQ(c.TCPPortStart, 7000);
  EXPECT_EQ(c.TCPPortEnd, 7999);
  EXPECT_EQ(c.HeartbeatPongTimeout, 120);
  EXPECT_EQ(c.DuplicateProbeTimeout, 10);
  EXPECT_EQ(c.RequestBodyLimit, 32 << 20);
  unsetenv("SERVER_PORT");
  unsetenv("HEARTBEAT_PING_INTERVAL");
  unsetenv("SUBDOMAIN_BASE");
  unsetenv("SUBDOMAIN_BASE2");
}

TEST(ConfigValidate, UnusableValuesFallBackWithWarning) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  Config c = DefaultConfig();
  c.ServerPort = 70000;
  c.SubdomainPort = -1;
  c.HeartbeatPingInterval = -3;
  c.HeartbeatPongTimeout = -1;
  c.DuplicateProbeTimeout = -10;
  c.RequestBodyLimit = -1;
  // A start above the end makes the whole TCP port range go back to 7000-7999.
  c.TCPPortStart = 9000;
  c.TCPPortEnd = 8000;
  validateConfig(c, log);
  EXPECT_EQ(c.ServerPort, 6639);
  EXPECT_EQ(c.SubdomainPort, 6640);
  EXPECT_EQ(c.HeartbeatPingInterval, 30);
  EXPECT_EQ(c.HeartbeatPongTimeout, 120);
  EXPECT_EQ(c.DuplicateProbeTimeout, 10);
  EXPECT_EQ(c.RequestBodyLimit, 32 << 20);
  EXPECT_EQ(c.TCPPortStart, 7000);
  EXPECT_EQ(c.TCPPortEnd, 7999);
  ASSERT_EQ(lines.size(), 7u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("[tunnel] Warning:"), std::string::npos) << l;
  }

  lines.clear();
  Config ok = DefaultConfig();
  // A default config must pass validation without a single warning.
  validateConfig(ok, log);
  EXPECT_TRUE(lines.empty());
}

TEST(Logger, LineFormat) {
  EXPECT_EQ(formatLogLine("hello", 2025, 1, 31, 8, 5, 9), "2025/01/31 08:05:09 [tunnel] hello\n");
  // A message that already ends in a newline gets no second one.
  EXPECT_EQ(formatLogLine("ends\n", 2025, 12, 1, 23, 59, 0), "2025/12/01 23:59:00 [tunnel] ends\n");
  std::string got;
  Logger log([&](std::string_view l) { got = l; });
  // This line carries the current time, so the test checks only its length and the fixed layout:
  // the '/' after the four-digit year and the text from offset 20.
  log.printf("Cleaned up {} offline free- tunnels", 3);
  EXPECT_EQ(got.size(), std::string("2025/01/31 08:05:09 [tunnel] ").size() +
                            std::string("Cleaned up 3 offline free- tunnels\n").size());
  EXPECT_EQ(got.substr(4, 1), "/");
  EXPECT_EQ(got.substr(20), "[tunnel] Cleaned up 3 offline free- tunnels\n");
}

}  // namespace
}  // namespace rovel
