/*
 * Tests the subdomain helpers and the startup banner. subdomainKey builds a lowercased "name|base"
 * lookup key. validateSubdomain returns an ok flag with the message of the first rule that fails.
 * maskKey hides the middle of a secret, and formatBanner renders the server summary box.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/server.hpp"
#include "core/subdomains.hpp"

namespace rovel {
namespace {

// Both parts are trimmed and lowercased. A base that is empty or only whitespace falls back to the
// same default base.
TEST(SubdomainKey, TrimsLowersAndDefaultsTheBase) {
  EXPECT_EQ(subdomainKey("  MyApp \t", ""), "myapp|t.rovel.example");
  EXPECT_EQ(subdomainKey("a", "T.Example.ORG"), "a|t.example.org");
  EXPECT_EQ(subdomainKey("x", "   "), "x|t.rovel.example");
  EXPECT_EQ(subdomainKey("Shop", " Rovel.Example "), "shop|rovel.example");
}

// The rules apply in a fixed order: emptiness, then a length of 3 to 63, then the character set,
// then the reserved list. The character set excludes a leading or trailing hyphen, uppercase, '_'
// and '.'. "ns" has two characters, so it fails on length before any reserved check is reached.
TEST(ValidateSubdomain, ChecksInOrder) {
  struct Case {
    std::string name;
    bool ok;
    std::string message;
  };
  const std::string chars = "subdomain can only contain lowercase letters, digits, and hyphens";
  const std::vector<Case> cases = {
      {"", false, "subdomain cannot be empty"},
      {"ab", false, "subdomain must be at least 3 characters"},
      {"ns", false, "subdomain must be at least 3 characters"},
      {std::string(64, 'a'), false, "subdomain cannot exceed 63 characters"},
      {std::string(63, 'a'), true, ""},
      {"-ab", false, chars},
      {"ab-", false, chars},
      {"aBc", false, chars},
      {"a_b", false, chars},
      {"a.b", false, chars},
      {"www", false, "subdomain 'www' is reserved"},
      {"admin", false, "subdomain 'admin' is reserved"},
      {"dns", false, "subdomain 'dns' is reserved"},
      {"my-app-1", true, ""},
      {"a-b", true, ""},
  };
  for (const auto& c : cases) {
    auto [ok, msg] = validateSubdomain(c.name);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(msg, c.message) << c.name;
  }
}

// Input of six or fewer characters becomes a fixed "****". Longer input keeps its first four and
// last two characters with stars between, so "abcdefg" (7) keeps "abcd" and "fg" around one star.
TEST(MaskKey, KeepsLengthAndEnds) {
  EXPECT_EQ(maskKey("abcdefg"), "abcd*fg");
  EXPECT_EQ(maskKey("abcdef"), "****");
  EXPECT_EQ(maskKey(""), "****");
  EXPECT_EQ(maskKey("rov_ABCDEFGHIJ"), "rov_********IJ");
}

TEST(Banner, ExactLayout) {
  const std::string want =
      "\n"
      "╔══════════════════════════════════════════════════╗\n"
      "║          RoVel Server v4.9.36                 ║\n"
      "╠══════════════════════════════════════════════════╣\n"
      "║  Domain: example.org                           ║\n"
      "║  Port  : 6639                                  ║\n"
      "║  Addr  : http://0.0.0.0:6639                       ║\n"
      "║  Subdomain: *.t.example.org                 ║\n"
      "║  Subdomain Port: 6640                               ║\n"
      "╚══════════════════════════════════════════════════╝";
  // The arguments are version, domain, port, subdomain base and subdomain port, in that order.
  EXPECT_EQ(formatBanner("4.9.36", "example.org", 6639, "t.example.org", 6640), want);
  // Longer values are never cut.
  auto wide = formatBanner("4.9.36", std::string(50, 'd'), 6639, "b", 6640);
  // A 50-character domain leaves no padding, so the right border follows the value directly.
  EXPECT_NE(wide.find("║  Domain: " + std::string(50, 'd') + "║"), std::string::npos);
}

}  // namespace
}  // namespace rovel
