#pragma once
// Live counters and client facts of one connected tunnel.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "util/token_bucket.hpp"

namespace rovel {

struct TunnelMetadata {
  std::string ConnectedAt;
  std::atomic<int64_t> BytesIn{0};
  std::atomic<int64_t> BytesOut{0};
  std::atomic<int64_t> RequestCount{0};
  std::atomic<int64_t> TCPConnections{0};
  // Written by the session loop under the Server's write lock, read under its read lock.
  std::string LocalHost;
  int64_t LocalPort = 0;
  std::string P2PInfo;
  std::string PublicURL;
  std::shared_ptr<TokenBucket> Limiter;
};

// Bytes per second and burst of a tunnel's answer pacing.
inline constexpr double kDefaultTunnelRate = 153600;
inline constexpr double kVIPTunnelRate = 512000;

}  // namespace rovel
