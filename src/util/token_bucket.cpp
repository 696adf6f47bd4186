/*
 * Refills lazily under the mutex. Each reserve() adds rate times the seconds since the last call,
 * capped at burst, then books n tokens and turns any deficit into a wait.
 */
#include "util/token_bucket.hpp"

#include <algorithm>

namespace rovel {

TokenBucket::TokenBucket(double rate, double burst)
    : rate_(rate), burst_(burst), tokens_(burst), last_(Clock::now()) {}

std::optional<TokenBucket::Clock::duration> TokenBucket::reserve(double n, Clock::time_point now) {
  if (n > burst_) return std::nullopt;
  std::lock_guard lock(mu_);
  // An earlier or equal `now` adds nothing, so out-of-order calls never rewind last_.
  if (now > last_) {
    std::chrono::duration<double> elapsed = now - last_;
    tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
    last_ = now;
  }
  tokens_ -= n;  // may go negative: later callers queue behind this booking
  if (tokens_ >= 0) return Clock::duration::zero();
  // For example, rate 10 and tokens at -5 give a 0.5 s wait.
  std::chrono::duration<double> wait(-tokens_ / rate_);
  return std::chrono::duration_cast<Clock::duration>(wait);
}

}  // namespace rovel
