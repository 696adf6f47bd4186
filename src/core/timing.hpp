#pragma once
// Every fixed period and wait of the server in one place, so tests can shorten them in-process.
#include <chrono>

namespace rovel {

struct Timing {
  std::chrono::milliseconds shutdownDeadline{10000};
  std::chrono::milliseconds freeTunnelCleanupInterval{300000};
  std::chrono::milliseconds cacheSweepInterval{300000};
  std::chrono::seconds httpHeaderTimeout{30};
  std::chrono::seconds httpIdleTimeout{120};
  // Control channel: a read fails this long after the last frame received.
  std::chrono::milliseconds controlReadDeadline{120000};
  std::chrono::milliseconds heartbeatPingDeadline{5000};
  std::chrono::milliseconds closeFrameDeadline{1000};
  // Relayed HTTP: the wait for a client's first answer, and the longest silence inside a
  // streamed answer.
  std::chrono::milliseconds firstAnswerWait{120000};
  std::chrono::milliseconds streamIdleWait{120000};
};

}  // namespace rovel
