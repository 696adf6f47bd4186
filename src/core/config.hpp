#pragma once
// Start-up configuration, read once from the environment and never changed afterwards.
#include <cstdint>
#include <string>

namespace rovel {

class Logger;

struct Config {
  std::string DatabaseURL;
  int64_t ServerPort = 0;
  int64_t SubdomainPort = 0;
  std::string SubdomainBase;
  std::string SubdomainBase2;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  int64_t TCPPortStart = 0;
  int64_t TCPPortEnd = 0;
  int64_t HeartbeatPingInterval = 0;  // seconds
  int64_t HeartbeatPongTimeout = 0;   // seconds
  int64_t DuplicateProbeTimeout = 0;  // seconds
  int64_t RequestBodyLimit = 0;       // bytes of a visitor's request body
};

inline constexpr const char* kDefaultDatabaseURL =
    "postgres://rovel@127.0.0.1:5432/rovel?sslmode=disable";

// The variable's value when set and not empty, else the default. No trimming.
std::string getEnv(const char* name, const std::string& def);
// The variable scanned as one decimal integer (leading blanks, optional sign, trailing text
// ignored); the default when unset, empty, unparsable, out of 64-bit range or 0.
int64_t getEnvInt(const char* name, int64_t def);
// The scanning rule of getEnvInt on a given text (nullopt-like: returns def on failure).
int64_t scanEnvInt(const std::string& value, int64_t def);

Config DefaultConfig();

// Replaces values that cannot work (a negative or zero period, a port outside 1-65535, a port
// range whose start is above its end) by their defaults, logging a "Warning:" line for each.
void validateConfig(Config& cfg, const Logger& log);

}  // namespace rovel
