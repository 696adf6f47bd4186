/*
 * Tests the control frame layout: one length byte L, an L-byte stream id, then the payload up to
 * the end. encodeFrame and decodeFrame are checked on fixed cases and round trips. The cases
 * include the 255-byte limit on ids and messages too short for the id they announce.
 */
#include "control/frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rovel::control {
namespace {

using namespace std::string_literals;

TEST(Frame, EncodesLengthIdAndPayload) {
  const auto frame = encodeFrame("0a1b2c3d", "hello");
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(*frame, "\x08"s + "0a1b2c3dhello");
  const auto empty = encodeFrame("0a1b2c3d", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "\x08"s + "0a1b2c3d");
}

TEST(Frame, RoundTripsBinaryPayloadsAndLongestId) {
  const std::string payload("\x00\xff\x08 bytes\x00", 10);
  for (const std::string& id : {"0a1b2c3d"s, std::string(255, 'x')}) {
    const auto frame = encodeFrame(id, payload);
    ASSERT_TRUE(frame.ok());
    const auto decoded = decodeFrame(*frame);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->streamId, id);
    EXPECT_EQ(decoded->payload, payload);
  }
  // A 256-byte id cannot be counted in the single length byte, so encoding fails.
  EXPECT_FALSE(encodeFrame(std::string(256, 'x'), "p").ok());
}

TEST(Frame, DecodeTable) {
  struct Case {
    std::string message;
    bool ok;
    std::string id;
    std::string payload;
  };
  // A message needs at least two bytes, so a lone "\x00" fails although "\x00x" decodes to an
  // empty id.
  const Case cases[] = {
      {""s, false, "", ""},
      {"\x00"s, false, "", ""},                      // under 2 bytes
      {"\x01"s, false, "", ""},                      // under 2 bytes
      {"\x08"s + "abc", false, "", ""},              // id runs past the end
      {"\x08"s + "0a1b2c3", false, "", ""},          // one byte short
      {"\x08"s + "0a1b2c3d", true, "0a1b2c3d", ""},  // exactly 1 + L: no payload
      {"\x00x"s, true, "", "x"},                     // L = 0: empty id
      {"\x02"
       "abXYZ"s,
       true, "ab", "XYZ"},
      {"\xff"s + std::string(255, 'i'), true, std::string(255, 'i'), ""},  // L read unsigned
  };
  for (const auto& c : cases) {
    const auto frame = decodeFrame(c.message);
    ASSERT_EQ(frame.has_value(), c.ok) << testing::PrintToString(c.message);
    if (!frame) continue;
    EXPECT_EQ(frame->streamId, c.id);
    EXPECT_EQ(frame->payload, c.payload);
  }
}

}  // namespace
}  // namespace rovel::control
