#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rovel::base64 {
namespace {

struct Vector {
  std::string plain;
  std::string encoded;
};

// RFC 4648 section 10, plus bytes that use '+' and '/' and every bit pattern of a group.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/"},
    {std::string("\0\0\0", 3), "AAAA"},
    {std::string("\xff\xff\xff\xff", 4), "/////w=="},
};

TEST(Base64, EncodesAndDecodesKnownVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(encode(v.plain), v.encoded);
    EXPECT_EQ(decode(v.encoded), v.plain) << v.encoded;
    EXPECT_EQ(decodePrefix(v.encoded), v.plain) << v.encoded;
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryLengthModThree) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t cut : {all.size(), all.size() - 1, all.size() - 2}) {
    const std::string plain = all.substr(0, cut);
    const std::string enc = encode(plain);
    EXPECT_EQ(enc.size(), encodedSize(plain.size()));
    EXPECT_EQ(decode(enc), plain);
  }
}

TEST(Base64, RejectsInvalidInput) {
  for (const char* bad : {
           "Zg",        // missing padding
           "Zg=",       // short padding
           "Z===",      // padding too early in the group
           "====",      // padding only
           "Zm9v!A==",  // character outside the alphabet
           "Zm-_",      // URL-safe alphabet is not ours
           "Zg==Zg==",  // data after padding
           "Zm=v",      // padding in the middle of a group
           "Zm9 v",     // blanks are not skipped
       }) {
    EXPECT_EQ(decode(bad), std::nullopt) << bad;
  }
}

TEST(Base64, SkipsLineBreaksAndAcceptsNonZeroTrailingBits) {
  EXPECT_EQ(decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(decode("Zh=="), "f");  // 'h' leaves bits set that a canonical encoder clears
}

TEST(Base64, PrefixKeepsTheGroupsBeforeTheFirstError) {
  EXPECT_EQ(decodePrefix("Zm9vYmFy!!!!"), "foobar");
  EXPECT_EQ(decodePrefix("Zm9vYm!y"), "foo");  // the broken group is dropped whole
  EXPECT_EQ(decodePrefix("Zm9vYg"), "foo");    // unpadded tail is an error
  EXPECT_EQ(decodePrefix("Zg==Zm9v"), "f");    // a padded group ends the data
  EXPECT_EQ(decodePrefix("!"), "");
}

}  // namespace
}  // namespace rovel::base64
