#include <gtest/gtest.h>

#include "util/time.hpp"
#include "util/token_bucket.hpp"

namespace rovel {
namespace {

TEST(FormatUTC, FixedWidthSecondResolution) {
  EXPECT_EQ(formatUTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatUTC(1738310709), "2025-01-31T08:05:09Z");
  EXPECT_EQ(nowISO().size(), 20u);
}

TEST(TokenBucket, StartsFullRefillsAndRefusesMoreThanBurst) {
  using namespace std::chrono;
  TokenBucket b(1000, 1000);
  auto t0 = TokenBucket::Clock::now();
  EXPECT_EQ(b.reserve(1000, t0), TokenBucket::Clock::duration::zero());
  // Empty now: 500 more tokens take half a second.
  auto wait = b.reserve(500, t0);
  ASSERT_TRUE(wait);
  EXPECT_NEAR(duration<double>(*wait).count(), 0.5, 1e-6);
  // A later caller queues behind the booking.
  wait = b.reserve(500, t0 + milliseconds(500));
  ASSERT_TRUE(wait);
  EXPECT_NEAR(duration<double>(*wait).count(), 0.5, 1e-6);
  EXPECT_FALSE(b.reserve(1001, t0));
}

}  // namespace
}  // namespace rovel
