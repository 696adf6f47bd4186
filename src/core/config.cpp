/*
 * Builds the server configuration from environment variables over built-in defaults;
 * validateConfig then repairs out-of-range values in place and logs a warning for each. Parsing
 * alone accepts values such as a negative port; only validateConfig catches them.
 */
#include "core/config.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "core/build_info.hpp"
#include "core/logger.hpp"

namespace rovel {
namespace {

constexpr int64_t kDefServerPort = 6639;
constexpr int64_t kDefSubdomainPort = 6640;
constexpr int64_t kDefTCPPortStart = 7000;
constexpr int64_t kDefTCPPortEnd = 7999;
constexpr int64_t kDefPingInterval = 30;
constexpr int64_t kDefPongTimeout = 120;
constexpr int64_t kDefProbeTimeout = 10;
// 32 << 20 is 33554432 bytes, 32 MiB.
constexpr int64_t kDefRequestBodyLimit = 32LL << 20;

}  // namespace

std::string getEnv(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset.
  if (v == nullptr || *v == '\0') return def;
  return v;
}

// Accepts leading white space, one optional sign and digits, and ignores anything after them, so "
// 42px" gives 42. No digits, overflow or a zero result give def.
int64_t scanEnvInt(const std::string& value, int64_t def) {
  size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  if (i >= value.size() || !std::isdigit(static_cast<unsigned char>(value[i]))) return def;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t n = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    int digit = value[i] - '0';
    // This tests whether n * 10 - digit would fall below INT64_MIN. Division truncating toward
    // zero makes the bound exact, so the test trips before any overflow.
    if (n < (INT64_MIN + digit) / 10) return def;
    n = n * 10 - digit;
  }
  if (!negative) {
    // Unsigned "9223372036854775808" reaches INT64_MIN, which has no positive counterpart, so it
    // falls back to def; with a minus sign the value is kept.
    if (n == INT64_MIN) return def;
    n = -n;
  }
  // Zero is never returned: "0" or "-0" yields def.
  return n == 0 ? def : n;
}

int64_t getEnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  return scanEnvInt(v, def);
}

Config DefaultConfig() {
  Config c;
  c.DatabaseURL = getEnv("DATABASE_URL", kDefaultDatabaseURL);
  c.ServerPort = getEnvInt("SERVER_PORT", kDefServerPort);
  c.SubdomainPort = getEnvInt("SUBDOMAIN_PORT", kDefSubdomainPort);
  c.SubdomainBase = getEnv("SUBDOMAIN_BASE", std::string(kDefaultSubdomainBase));
  c.SubdomainBase2 = getEnv("SUBDOMAIN_BASE2", std::string(kPublicDomain));
  c.TLSCertFile = getEnv("TLS_CERT_FILE", "");
  c.TLSKeyFile = getEnv("TLS_KEY_FILE", "");
  c.TCPPortStart = getEnvInt("TCP_PORT_START", kDefTCPPortStart);
  c.TCPPortEnd = getEnvInt("TCP_PORT_END", kDefTCPPortEnd);
  c.HeartbeatPingInterval = getEnvInt("HEARTBEAT_PING_INTERVAL", kDefPingInterval);
  c.HeartbeatPongTimeout = getEnvInt("HEARTBEAT_PONG_TIMEOUT", kDefPongTimeout);
  c.DuplicateProbeTimeout = getEnvInt("DUPLICATE_PROBE_TIMEOUT", kDefProbeTimeout);
  c.RequestBodyLimit = getEnvInt("REQUEST_BODY_LIMIT", kDefRequestBodyLimit);
  return c;
}

// Each bad value is reset to its own default, so ports leave here in 1-65535 and the other
// settings positive.
void validateConfig(Config& cfg, const Logger& log) {
  auto port = [&](const char* name, int64_t& v, int64_t def) {
    if (v < 1 || v > 65535) {
      log.printf("Warning: {}={} is not a port (1-65535); using {}", name, v, def);
      v = def;
    }
  };
  auto positive = [&](const char* name, int64_t& v, int64_t def) {
    if (v < 1) {
      log.printf("Warning: {}={} must be positive; using {}", name, v, def);
      v = def;
    }
  };
  port("SERVER_PORT", cfg.ServerPort, kDefServerPort);
  port("SUBDOMAIN_PORT", cfg.SubdomainPort, kDefSubdomainPort);
  port("TCP_PORT_START", cfg.TCPPortStart, kDefTCPPortStart);
  port("TCP_PORT_END", cfg.TCPPortEnd, kDefTCPPortEnd);
  // This runs after both ends are valid ports; for example, 8000 and 7500 reset the range to
  // 7000-7999 as a pair.
  if (cfg.TCPPortStart > cfg.TCPPortEnd) {
    log.printf("Warning: TCP_PORT_START={} is above TCP_PORT_END={}; using {}-{}", cfg.TCPPortStart,
               cfg.TCPPortEnd, kDefTCPPortStart, kDefTCPPortEnd);
    cfg.TCPPortStart = kDefTCPPortStart;
    cfg.TCPPortEnd = kDefTCPPortEnd;
  }
  positive("HEARTBEAT_PING_INTERVAL", cfg.HeartbeatPingInterval, kDefPingInterval);
  positive("HEARTBEAT_PONG_TIMEOUT", cfg.HeartbeatPongTimeout, kDefPongTimeout);
  positive("DUPLICATE_PROBE_TIMEOUT", cfg.DuplicateProbeTimeout, kDefProbeTimeout);
  positive("REQUEST_BODY_LIMIT", cfg.RequestBodyLimit, kDefRequestBodyLimit);
}

}  // namespace rovel
