#pragma once
// A token bucket: `rate` tokens per second up to `burst`, starting full. reserve() books
// tokens and says how long the caller must wait; a request above the burst fails at once.
#include <chrono>
#include <mutex>
#include <optional>

namespace rovel {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double rate, double burst);

  // The wait before `n` tokens are available (booked now), or nullopt when n > burst.
  std::optional<Clock::duration> reserve(double n, Clock::time_point now = Clock::now());
  double rate() const { return rate_; }
  double burst() const { return burst_; }

 private:
  std::mutex mu_;
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace rovel
