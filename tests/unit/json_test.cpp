/*
 * Exercises the JSON helpers on both sides. Writing covers serialize and the append functions:
 * members sorted by byte order, HTML-sensitive characters and invalid UTF-8 escaped, and numbers
 * in shortest form, plus the streaming Writer. Reading covers parseObject, which returns nullopt
 * instead of throwing, and typed getters that treat wrong-typed or missing members as absent.
 * reserialize joins the two sides by parsing with boost::json and writing back through serialize.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace rovel::json {
namespace {

// boost::json::parse throws on bad input, so this helper only takes valid JSON.
std::string reserialize(std::string_view text) {
  return serialize(boost::json::parse(boost::json::string_view(text.data(), text.size())));
}

TEST(JsonWrite, SortsMembersByByteOrderAtEveryDepth) {
  EXPECT_EQ(reserialize(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":true},"_":null,"aa":"s"})"),
            R"({"_":null,"a":{"B":true,"z":[{"x":2,"y":1}]},"aa":"s","b":1})");
  // Byte order, not locale or case folding: upper case sorts before lower, and a UTF-8
  // name (first byte >= 0x80) after every ASCII name.
  EXPECT_EQ(reserialize(R"({"é":1,"a":2,"Z":3})"), R"({"Z":3,"a":2,"é":1})");
  // More members than fit the small on-stack sort.
  boost::json::object big;
  // Inserts the twenty names 't' down to 'a' with values 19 down to 0. serialize must reorder them
  // into {"a":0,"b":1,...,"t":19}.
  for (char c = 't'; c >= 'a'; --c) big[std::string(1, c)] = c - 'a';
  std::string expected = "{";
  for (char c = 'a'; c <= 't'; ++c) {
    if (c != 'a') expected += ',';
    expected += '"' + std::string(1, c) + "\":" + std::to_string(c - 'a');
  }
  EXPECT_EQ(serialize(big), expected + "}");
}

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"héllo ✓ 😀", "\"héllo ✓ 😀\""},  // valid UTF-8 passes through
      {"a\xff"
       "b",
       R"("a\ufffdb")"},                                      // stray byte
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // Names are escaped like values.
  EXPECT_EQ(serialize(boost::json::object{{"<k>", "v"}}), R"({"\u003ck\u003e":"v"})");
}

TEST(JsonWrite, NumbersInShortestForm) {
  struct Case {
    double in;
    const char* out;
  };
  // Fixed notation runs from 0.000001 up to just below 1e21, with the exponent form outside that
  // span. -0 keeps its sign, and NaN and infinity print as null.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {100, "100"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {1e6, "1000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendNumber(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // Every magnitude round-trips through the hand-built fixed form.
  for (double d = 1.2345678901234567e-8; d < 1e23; d *= 3.3) {
    for (double v : {d, -d, std::nextafter(d, 0.0)}) {
      std::string out;
      appendNumber(out, v);
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
    }
  }
  // Integers keep their integer form; a parsed 2.0 is a double and still prints as 2.
  EXPECT_EQ(reserialize(R"([9007199254740993,-7,18446744073709551615,2.0,1E2])"),
            "[9007199254740993,-7,18446744073709551615,2,100]");
}

TEST(JsonWrite, NumbersAsText) {
  struct Case {
    double in;
    const char* out;
  };
  // The text form switches to an exponent at 1e6 and below 0.0001, writes the exponent with a sign
  // and at least two digits, and keeps every shortest digit, as 1.234567e+06 shows.
  const Case cases[] = {
      {0, "0"},
      {42, "42"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5, "-2.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendNumberText(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWrite, WriterStreamsMembersAndBase64) {
  // Writer appends to the string it is given, so the prefix stays at the front.
  std::string out = "prefix:";
  Writer w(out);
  w.beginObject();
  w.base64Field("body", "foob");
  w.key("list");
  w.beginArray();
  w.integer(-1);
  w.number(0.5);
  w.boolean(false);
  w.null();
  w.beginObject();
  w.endObject();
  w.value(boost::json::object{{"b", 1}, {"a", 2}});
  w.endArray();
  w.intField("n", 7);
  w.boolField("ok", true);
  w.stringField("s", "<&>");
  w.base64Field("z", "");
  w.endObject();
  // The streamed keys are called in byte order, so this output does not show whether Writer sorts
  // them. The object passed to value() does come out sorted, and an empty base64Field writes "".
  EXPECT_EQ(out, R"(prefix:{"body":"Zm9vYg==","list":[-1,0.5,false,null,{},{"a":2,"b":1}],)"
                 R"("n":7,"ok":true,"s":"\u003c\u0026\u003e","z":""})");
}

TEST(JsonRead, ParseObjectRejectsWithoutThrowing) {
  for (const char* bad :
       {"", "{", "[]", "\"text\"", "42", "null", "{\"a\":1} x", "{'a':1}", "{\"a\":1,}", "\xff"}) {
    EXPECT_EQ(parseObject(bad), std::nullopt) << bad;
  }
  EXPECT_TRUE(parseObject(R"( {"a":[1,{"b":2}]} )"));
  // The second argument caps the input size in bytes: the seven-byte text passes with 7 and fails
  // with 6.
  EXPECT_TRUE(parseObject(R"({"a":1})", 7));
  EXPECT_EQ(parseObject(R"({"a":1})", 6), std::nullopt);  // over the size cap
}

TEST(JsonRead, LenientTypedMembers) {
  const auto obj = parseObject(R"({
    "s": "text", "i": 5, "f": 5.0, "neg": -2.9, "pos": 2.9, "big": 1e300, "nbig": -1e300,
    "u": 18446744073709551615, "edge": -9223372036854775808, "t": true, "n": null,
    "o": {"k": 1}, "a": [1]
  })");
  ASSERT_TRUE(obj);
  struct Case {
    const char* key;
    std::string string;
    std::optional<double> number;
    std::optional<std::int64_t> integer;
  };
  // getString gives "" for anything but a string, and getNumber takes any JSON number. getInt
  // truncates toward zero and gives nullopt outside int64, as with 1e300 and the uint64 maximum.
  const Case cases[] = {
      {"s", "text", std::nullopt, std::nullopt},
      {"i", "", 5, 5},
      {"f", "", 5, 5},
      {"neg", "", -2.9, -2},  // toward zero, not floor
      {"pos", "", 2.9, 2},
      {"big", "", 1e300, std::nullopt},  // out of int64 range reads as not a number
      {"nbig", "", -1e300, std::nullopt},
      {"u", "", 18446744073709551615.0, std::nullopt},
      {"edge", "", -9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {"t", "", std::nullopt, std::nullopt},
      {"n", "", std::nullopt, std::nullopt},
      {"o", "", std::nullopt, std::nullopt},
      {"a", "", std::nullopt, std::nullopt},
      {"missing", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getString(*obj, c.key), c.string) << c.key;
    EXPECT_EQ(getNumber(*obj, c.key), c.number) << c.key;
    EXPECT_EQ(getInt(*obj, c.key), c.integer) << c.key;
  }
  EXPECT_EQ(getBool(*obj, "t"), true);
  EXPECT_EQ(getBool(*obj, "i"), std::nullopt);
  ASSERT_NE(getObject(*obj, "o"), nullptr);
  EXPECT_EQ(getObject(*obj, "a"), nullptr);
  ASSERT_NE(getArray(*obj, "a"), nullptr);
  EXPECT_EQ(getArray(*obj, "o"), nullptr);
}

TEST(JsonRead, TruncateToIntGuardsUndefinedCasts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(truncateToInt(nan), std::nullopt);
  EXPECT_EQ(truncateToInt(inf), std::nullopt);
  EXPECT_EQ(truncateToInt(-inf), std::nullopt);
  // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, so these two lines pin the
  // upper bound exactly.
  EXPECT_EQ(truncateToInt(9223372036854775808.0), std::nullopt);         // 2^63
  EXPECT_EQ(truncateToInt(9223372036854774784.0), 9223372036854774784);  // largest below
  EXPECT_EQ(truncateToInt(-0.5), 0);
  EXPECT_EQ(truncateToInt(201.9), 201);
}

}  // namespace
}  // namespace rovel::json
