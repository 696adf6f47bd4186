/*
 * Tests the expiring cache against a hand-moved clock: each test stores entries with a time to
 * live, moves `now`, and checks Get, size and Sweep. An entry that has lapsed stops being served
 * at once but stays counted in size until Sweep. A full cache makes room by evicting the entry
 * that expires soonest.
 */
#include "db/cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace rovel::db {
namespace {

using std::chrono::seconds;

// A cache on a hand-moved clock.
struct ClockedCache {
  Cache::Clock::time_point now = Cache::Clock::time_point{} + std::chrono::hours(1000);
  Cache cache;
  // The cache reads the time through a lambda holding `this`, so a ClockedCache must stay where it
  // was built; a copy would still follow the original's `now`.
  explicit ClockedCache(std::size_t cap = 100000)
      : cache(seconds(30), cap, [this] { return now; }) {}
};

Cache::Value val(int v) {
  return std::make_shared<const int>(v);
}
int intOf(const Cache::Hit& h) {
  return *std::static_pointer_cast<const int>(h.value);
}

TEST(CacheTest, EntryIsServedUpToAndIncludingItsExpiry) {
  ClockedCache c;
  c.cache.SetTTL("k", val(7), seconds(30));
  // Exactly at the 30-second expiry the entry is still served, and 1 ms later it is not.
  c.now += seconds(30);
  auto hit = c.cache.Get("k");
  ASSERT_TRUE(hit.found);
  EXPECT_EQ(intOf(hit), 7);

  c.now += std::chrono::milliseconds(1);
  EXPECT_FALSE(c.cache.Get("k").found);
  // Lapsed but not yet swept: still held until the sweep.
  EXPECT_EQ(c.cache.size(), 1u);
  c.cache.Sweep();
  EXPECT_EQ(c.cache.size(), 0u);
}

TEST(CacheTest, SweepKeepsEntriesAtTheirExpiryInstant) {
  ClockedCache c;
  c.cache.SetTTL("short", val(1), seconds(10));
  c.cache.SetTTL("edge", val(2), seconds(20));
  c.cache.SetTTL("long", val(3), seconds(60));
  // At 20 s "short" (10 s) has lapsed and is swept, while "edge" expires at this very instant and
  // stays.
  c.now += seconds(20);
  c.cache.Sweep();
  EXPECT_EQ(c.cache.size(), 2u);
  EXPECT_TRUE(c.cache.Get("edge").found);
  EXPECT_TRUE(c.cache.Get("long").found);
}

TEST(CacheTest, AbsenceIsCachedAsFoundWithNullValue) {
  ClockedCache c;
  EXPECT_FALSE(c.cache.Get("tunnel:code:NOPE").found);
  // A null value stored with found true lets callers remember that a key has no record.
  c.cache.SetTTL("tunnel:code:NOPE", nullptr, seconds(30));
  auto [found, value] = c.cache.GetAs<int>("tunnel:code:NOPE");
  EXPECT_TRUE(found);
  EXPECT_EQ(value, nullptr);
}

TEST(CacheTest, SetTTLReplacesValueAndExpiry) {
  ClockedCache c;
  c.cache.SetTTL("k", val(1), seconds(5));
  // The second SetTTL replaces both value and expiry; at 50 s the old 5-second expiry would
  // already have lapsed.
  c.cache.SetTTL("k", val(2), seconds(100));
  c.now += seconds(50);
  auto hit = c.cache.Get("k");
  ASSERT_TRUE(hit.found);
  EXPECT_EQ(intOf(hit), 2);
  EXPECT_EQ(c.cache.size(), 1u);
  // The old expiry no longer counts: the sweep keeps the entry.
  c.cache.Sweep();
  EXPECT_EQ(c.cache.size(), 1u);
}

TEST(CacheTest, InvalidatePrefixRemovesOnlyMatchingKeys) {
  ClockedCache c;
  for (const char* k : {"tunnel:client:abc", "tunnel:client:abcdef", "tunnel:client:xyz",
                        "tunnel:code:ABC", "tunnel:token:abc", "tunnel:clien"}) {
    c.cache.SetTTL(k, val(1), seconds(30));
  }
  // Matching is a plain string prefix, so "tunnel:client:abcdef" goes as well.
  c.cache.InvalidatePrefix("tunnel:client:abc");
  EXPECT_FALSE(c.cache.Get("tunnel:client:abc").found);
  EXPECT_FALSE(c.cache.Get("tunnel:client:abcdef").found);
  EXPECT_TRUE(c.cache.Get("tunnel:client:xyz").found);

  c.cache.InvalidatePrefix("tunnel:client:");
  EXPECT_FALSE(c.cache.Get("tunnel:client:xyz").found);
  EXPECT_TRUE(c.cache.Get("tunnel:code:ABC").found);
  EXPECT_TRUE(c.cache.Get("tunnel:token:abc").found);
  EXPECT_TRUE(c.cache.Get("tunnel:clien").found);  // shorter than the prefix

  c.cache.Invalidate("tunnel:code:ABC");
  EXPECT_FALSE(c.cache.Get("tunnel:code:ABC").found);
  // An empty prefix matches every key.
  c.cache.InvalidatePrefix("");
  EXPECT_EQ(c.cache.size(), 0u);
}

TEST(CacheTest, FullCacheEvictsTheSoonestExpiring) {
  ClockedCache c(3);
  c.cache.SetTTL("a", val(1), seconds(50));
  c.cache.SetTTL("b", val(2), seconds(10));
  c.cache.SetTTL("c", val(3), seconds(30));
  c.cache.SetTTL("d", val(4), seconds(20));  // "b" gives way
  EXPECT_EQ(c.cache.size(), 3u);
  EXPECT_FALSE(c.cache.Get("b").found);
  EXPECT_TRUE(c.cache.Get("a").found);
  EXPECT_TRUE(c.cache.Get("c").found);
  EXPECT_TRUE(c.cache.Get("d").found);

  // Overwriting a key already held never evicts another.
  c.cache.SetTTL("d", val(5), seconds(1));
  EXPECT_EQ(c.cache.size(), 3u);
  EXPECT_TRUE(c.cache.Get("a").found);

  // Now "d" expires soonest; after it the index must still match the entries.
  c.cache.SetTTL("e", val(6), seconds(40));
  EXPECT_FALSE(c.cache.Get("d").found);
  // With a (50 s), c (30 s) and e (40 s) held, c expires soonest and gives way to f.
  c.cache.SetTTL("f", val(7), seconds(45));
  EXPECT_FALSE(c.cache.Get("c").found);
  EXPECT_TRUE(c.cache.Get("a").found);
  EXPECT_TRUE(c.cache.Get("e").found);
  EXPECT_TRUE(c.cache.Get("f").found);
}

TEST(CacheTest, ManyDistinctKeysStayWithinTheCap) {
  ClockedCache c(1000);
  // The TTLs run from 30 to 36 s, so after an hour every entry has lapsed and Sweep empties the
  // cache.
  for (int i = 0; i < 5000; ++i) {
    c.cache.SetTTL("tunnel:code:" + std::to_string(i), nullptr, seconds(30 + i % 7));
  }
  EXPECT_EQ(c.cache.size(), 1000u);
  c.now += seconds(3600);
  c.cache.Sweep();
  EXPECT_EQ(c.cache.size(), 0u);
}

}  // namespace
}  // namespace rovel::db
