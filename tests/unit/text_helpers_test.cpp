// Small text readers and writers: RFC 3339 times, query values, quoted log text.
#include <gtest/gtest.h>

#include "util/query.hpp"
#include "util/quote.hpp"
#include "util/time.hpp"

namespace rovel {
namespace {

// The result is epoch seconds, or nullopt on failure. A numeric offset is subtracted to reach UTC,
// so 16:42:44+02:00 equals 14:42:44Z. Fractional seconds are dropped, so .999 stays in the same
// second. The 'T', a zone and the end of the text are all required, and February 29 outside a leap
// year, month 13 and hour 24 are rejected.
TEST(ParseRFC3339, AcceptsZonesAndFractionsRejectsTheRest) {
  struct Case {
    const char* text;
    std::optional<std::time_t> want;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-16T14:42:44Z", 1797432164},
      {"2026-12-16T16:42:44+02:00", 1797432164},
      {"2026-12-16T14:42:44.999Z", 1797432164},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-12-16 14:42:44Z", std::nullopt},
      {"2026-12-16T14:42:44", std::nullopt},
      {"2026-12-16T14:42:44Zjunk", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"not a time", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.text), c.want) << c.text;
  // A string from formatUTC parses back to the same second.
  EXPECT_EQ(parseRFC3339(formatUTC(1797432164)), 1797432164);
}

// Only the first value for the name is returned, with '+' read as space and %XX escapes decoded. A
// name without '=' gives an empty value, and nullopt means the name never appears.
TEST(QueryValue, FirstDecodedValueOfTheName) {
  EXPECT_EQ(queryValue("key=a&key=b", "key"), "a");
  EXPECT_EQ(queryValue("client_id=my+id%21&key=", "client_id"), "my id!");
  EXPECT_EQ(queryValue("client_id=my+id%21&key=", "key"), "");
  EXPECT_EQ(queryValue("key", "key"), "");
  EXPECT_EQ(queryValue("key=%zz&key=ok", "key"), "ok");  // a malformed pair is skipped
  EXPECT_EQ(queryValue("other=1", "key"), std::nullopt);
  EXPECT_EQ(queryValue("", "key"), std::nullopt);
}

TEST(Quoted, EscapesWhatCouldForgeOrHideText) {
  EXPECT_EQ(quoted("http://a/b"), "\"http://a/b\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("line\nnext\r\t\x01"), "\"line\\nnext\\r\\t\\x01\"");
  EXPECT_EQ(quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quoted("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(quoted("\xe2\x80\xa8"), "\"\\u2028\"");
}

}  // namespace
}  // namespace rovel
