// Header names and values an answer may carry.
#include <gtest/gtest.h>

#include <string>

#include "core/http_types.hpp"

namespace rovel::http {
namespace {

// Each case states whether the text passes as a header name token and as a header value. Names
// reject empty text, spaces, separators, non-ASCII bytes and DEL, while values fail only when they
// hold CR, LF or NUL.
TEST(HeaderSafety, TokensAndValuesThatCannotBreakTheHeaderBlock) {
  struct Case {
    std::string text;
    bool token;
    bool value;
  };
  const Case cases[] = {
      {"Content-Type", true, true},
      {"x-a_b.c~d|e`f^g'h*i+j!k#l$m%n&o", true, true},
      {"0", true, true},
      {"", false, true},
      {"Bad Name", false, true},
      {"Name:", false, true},
      {"a\tb", false, true},
      {"text/html; charset=utf-8", false, true},
      {"(comment)", false, true},
      {"\"quoted\"", false, true},
      {"caf\xc3\xa9", false, true},
      {"\x7f", false, true},
      {"a\r\nInjected: 1", false, false},
      {"a\rb", false, false},
      {"a\nb", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const auto& tc : cases) {
    // SCOPED_TRACE tags both expectations with the case text, so a failure shows which input
    // broke.
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(isToken(tc.text), tc.token);
    EXPECT_EQ(isSafeHeaderValue(tc.text), tc.value);
  }
}

}  // namespace
}  // namespace rovel::http
