/*
 * Checks the random identifier generators by drawing values and inspecting them. It tests each
 * output against its regex, near-uniqueness over repeated draws, an even spread of symbols, that
 * codes never come out all digits, and that secureUniform stays in its range. The tests share no
 * state and need no order of calls.
 */
#include "db/ids.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace rovel::db {
namespace {

struct Format {
  const char* name;
  std::function<std::string()> gen;
  const char* pattern;
};

TEST(IdsTest, GeneratedValuesHaveTheirFormats) {
  const Format formats[] = {
      {"uuid", newUUID, "^[0-9a-f]{32}$"},
      {"code", genCode, "^[A-Z0-9]{8}$"},
      {"token", genToken, "^rov_[A-Za-z0-9_-]{32}$"},
      {"agent token", genAgentToken, "^rovagt_[A-Za-z0-9_-]{32}$"},
      {"stream id", genStreamID, "^[0-7][0-9a-f]{7}$"},
  };
  for (const auto& f : formats) {
    std::regex re(f.pattern);
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
      auto v = f.gen();
      ASSERT_TRUE(std::regex_match(v, re)) << f.name << ": " << v;
      seen.insert(v);
    }
    // Allowing up to ten repeats in 500 draws keeps a rare collision from failing the check.
    EXPECT_GT(seen.size(), 490u) << f.name;
  }
}

TEST(IdsTest, CodesAlwaysHoldALetter) {
  // About 1 candidate in 28,000 is all digits; enough draws make a slip visible.
  for (int i = 0; i < 200000; ++i) {
    auto c = genCode();
    ASSERT_NE(c.find_first_not_of("0123456789"), std::string::npos) << c;
  }
}

TEST(IdsTest, TokenCharactersAreEvenlySpread) {
  std::map<char, int> counts;
  const int tokens = 4000;
  for (int i = 0; i < tokens; ++i) {
    for (char ch : genToken().substr(4)) ++counts[ch];
  }
  ASSERT_EQ(counts.size(), 64u);
  // 4000 tokens of 32 symbols spread over 64 symbols gives 2000 per symbol, with a tolerance of
  // 300.
  const double expected = tokens * 32.0 / 64;
  for (auto [ch, n] : counts) EXPECT_NEAR(n, expected, expected * 0.15) << ch;
}

TEST(IdsTest, CodeCharactersAreEvenlySpread) {
  // 36 does not divide 256: folding bytes would favour the first 4 symbols by a sixth.
  std::map<char, int> counts;
  const int codes = 20000;
  for (int i = 0; i < codes; ++i) {
    for (char ch : genCode()) ++counts[ch];
  }
  ASSERT_EQ(counts.size(), 36u);
  const double perLetter = codes * 8.0 / 36;
  // With 20,000 codes about 4,444 draws land on each symbol. A gap between A and Z, or between B
  // and Y, wider than about 356 fails.
  EXPECT_NEAR(counts['A'], counts['Z'], perLetter * 0.08);
  EXPECT_NEAR(counts['B'], counts['Y'], perLetter * 0.08);
}

TEST(IdsTest, SecureUniformStaysInRange) {
  int hits[7] = {};
  for (int i = 0; i < 7000; ++i) {
    unsigned v = secureUniform(7);
    ASSERT_LT(v, 7u);
    ++hits[v];
  }
  // 7000 draws give 1000 per value, within ±200; for secureUniform(1), 0 is the only value in
  // range.
  for (int h : hits) EXPECT_NEAR(h, 1000, 200);
  EXPECT_EQ(secureUniform(1), 0u);
}

TEST(IdsTest, StreamIDsAreZeroPadded) {
  // One id in eight starts with a zero digit; padding must keep those 8 long.
  bool sawLeadingZero = false;
  // The loop stops at the first id that starts with '0'; missing one in 2000 draws has odds of
  // (7/8)^2000.
  for (int i = 0; i < 2000 && !sawLeadingZero; ++i) {
    auto id = genStreamID();
    ASSERT_EQ(id.size(), 8u);
    sawLeadingZero = id[0] == '0';
  }
  EXPECT_TRUE(sawLeadingZero);
}

}  // namespace
}  // namespace rovel::db
