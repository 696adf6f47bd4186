/*
 * Tests the WebSocket framing layer. encodeFrame builds wire bytes, FrameParser takes bytes
 * through feed and returns whole frames from next, and MessageAssembler joins fragments into
 * messages. The close payload helpers pack and unpack status codes. The parser keeps unconsumed
 * bytes buffered between feeds, so a frame may arrive over any number of calls, and after an error
 * it stays failed. ParserOptions set the payload cap, the allowed reserved bits and the masking
 * rule.
 */
#include "client/ws_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rovel::client::ws {
namespace {

using namespace std::string_literals;

// Each byte is i*7+3 wrapped to a char, so index 0 is 3 and index 1 is 10, and any shifted or
// misplaced byte changes the content.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// Takes every frame the parser can build from its buffer; next gives an empty optional once it
// needs more bytes or has failed.
std::vector<Frame> parseAll(FrameParser& parser) {
  std::vector<Frame> frames;
  while (auto f = parser.next()) frames.push_back(std::move(*f));
  return frames;
}

// Feeds the bytes one at a time, collecting frames as they complete.
std::vector<Frame> parseBytewise(const std::string& bytes, ParserOptions o = {}) {
  // One byte per feed forces the parser to resume mid-header, mid-mask-key and mid-payload.
  FrameParser parser(o);
  std::vector<Frame> frames;
  for (char c : bytes) {
    parser.feed(std::string_view(&c, 1));
    for (auto& f : parseAll(parser)) frames.push_back(std::move(f));
  }
  // After the last byte, no error may remain and no bytes may be left unconsumed.
  EXPECT_EQ(parser.error(), FrameError::none);
  EXPECT_EQ(parser.buffered(), 0u);
  return frames;
}

// Lengths 125, 126, 65535 and 65536 sit where the length moves from the second byte to a 16-bit
// and then a 64-bit extension. Each is checked with and without a mask.
TEST(WsFrame, RoundTripsEveryLengthFormMaskedAndNot) {
  struct Case {
    std::size_t length;
    std::string lengthBytes;  // the second header byte (mask bit clear) and extended length
  };
  const Case cases[] = {
      {0, "\x00"s},
      {125, "\x7d"s},
      {126, "\x7e\x00\x7e"s},
      {65535, "\x7e\xff\xff"s},
      {65536, "\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s},
  };
  const MaskKey key{0x37, 0xfa, 0x21, 0x3d};
  for (const auto& c : cases) {
    for (const bool masked : {false, true}) {
      SCOPED_TRACE(testing::Message() << "length " << c.length << " masked " << masked);
      const std::string payload = pattern(c.length);
      EncodeOptions o;
      if (masked) o.mask = key;
      const std::string wire = encodeFrame(opcode::binary, payload, o);

      // Expected size is one byte for FIN and opcode, the length bytes, four key bytes when
      // masked, and the payload. For example, 126 masked bytes give 1+3+4+126 = 134.
      ASSERT_EQ(wire.size(), 1 + c.lengthBytes.size() + (masked ? 4 : 0) + c.length);
      EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x82);
      std::string lengthBytes = wire.substr(1, c.lengthBytes.size());
      // The top bit of the second byte is the mask flag; clearing it leaves only the length
      // encoding to compare.
      EXPECT_EQ((lengthBytes[0] & 0x80) != 0, masked);
      lengthBytes[0] = static_cast<char>(lengthBytes[0] & 0x7f);
      EXPECT_EQ(lengthBytes, c.lengthBytes);
      // A masked payload must differ from the plain one on the wire, and a zero length leaves
      // nothing to compare.
      if (masked && c.length > 0) {
        EXPECT_NE(wire.substr(wire.size() - c.length), payload);
      }

      // The default parser takes both masked and unmasked frames and reports whether a mask was
      // present.
      FrameParser parser;
      parser.feed(wire);
      const auto frames = parseAll(parser);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_TRUE(frames[0].fin);
      EXPECT_EQ(frames[0].opcode, opcode::binary);
      EXPECT_EQ(frames[0].masked, masked);
      EXPECT_EQ(frames[0].payload, payload);
      EXPECT_EQ(parser.buffered(), 0u);
    }
  }
}

// Checks exact bytes for a text frame, the same frame masked, a non-final first fragment and its
// continuation, a ping, and a frame with RSV1 set. The masked frame is then parsed back to confirm
// unmasking.
TEST(WsFrame, MatchesTheProtocolsWorkedExamples) {
  const MaskKey key{0x37, 0xfa, 0x21, 0x3d};
  EXPECT_EQ(encodeFrame(opcode::text, "Hello"), "\x81\x05Hello"s);
  EXPECT_EQ(encodeFrame(opcode::text, "Hello", {.mask = key}),
            "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"s);
  EXPECT_EQ(encodeFrame(opcode::text, "Hel", {.fin = false}), "\x01\x03Hel"s);
  EXPECT_EQ(encodeFrame(opcode::continuation, "lo"), "\x80\x02lo"s);
  EXPECT_EQ(encodeFrame(opcode::ping, "Hello"), "\x89\x05Hello"s);
  EXPECT_EQ(encodeFrame(opcode::text, "x", {.rsv = kRsv1}), "\xc1\x01x"s);

  FrameParser parser;
  parser.feed("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"s);
  const auto f = parser.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "Hello");
}

// The parser returns frames one by one and does not assemble them. The non-final text, the ping
// between fragments and the 300-byte continuation therefore come back with their own flags and
// opcodes.
TEST(WsFrame, ParsesSplitInputAndBackToBackFrames) {
  const MaskKey key{1, 2, 3, 4};
  const std::string wire = encodeFrame(opcode::text, "Hel", {.fin = false, .mask = key}) +
                           encodeFrame(opcode::ping, "hb", {.mask = key}) +
                           encodeFrame(opcode::continuation, pattern(300), {.mask = key}) +
                           encodeFrame(opcode::close, "\x0f\xa8"s, {.mask = key});
  const auto frames = parseBytewise(wire);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_FALSE(frames[0].fin);
  EXPECT_EQ(frames[0].payload, "Hel");
  EXPECT_EQ(frames[1].opcode, opcode::ping);
  EXPECT_EQ(frames[1].payload, "hb");
  EXPECT_EQ(frames[2].opcode, opcode::continuation);
  EXPECT_EQ(frames[2].payload, pattern(300));
  EXPECT_EQ(frames[3].payload, "\x0f\xa8"s);

  // A whole frame plus the start of the next: the rest stays buffered.
  FrameParser parser;
  // This feeds one whole frame plus four bytes of a seven-byte frame. The first frame comes out,
  // and the two header bytes and "He" stay buffered until "llo" completes the second.
  parser.feed(encodeFrame(opcode::text, "a") + "\x81\x05He"s);
  EXPECT_EQ(parseAll(parser).size(), 1u);
  EXPECT_EQ(parser.buffered(), 4u);
  parser.feed("llo");
  const auto last = parser.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload, "Hello");
}

// The last argument of applyMask is the offset into the payload, which picks where in the
// four-byte key cycle to start. Masking in two pieces at any split must therefore equal masking in
// one. Sizes 7, 8 and 9 straddle a multiple of the key length.
TEST(WsFrame, MaskingFromAnyOffsetMatchesMaskingWhole) {
  const MaskKey key{0xde, 0xad, 0xbe, 0xef};
  for (std::size_t n : {1u, 7u, 8u, 9u, 23u}) {
    const std::string original = pattern(n);
    std::string whole = original;
    applyMask(whole.data(), n, key);
    for (std::size_t split = 0; split <= n; ++split) {
      std::string parts = original;
      applyMask(parts.data(), split, key);
      applyMask(parts.data() + split, n - split, key, split);
      EXPECT_EQ(parts, whole) << "n " << n << " split " << split;
    }
  }
}

// Each header breaks a single rule the parser can see before any payload. The rules are a reserved
// opcode, a reserved bit not allowed, a control frame without FIN or longer than 125, a longer
// length form than needed, a 64-bit length with its top bit set, a mask against the masking rule,
// and a length over the cap. The last case shows that even the default options have a cap.
TEST(WsFrame, RejectsViolationsFromTheHeaderAlone) {
  struct Case {
    const char* name;
    std::string bytes;  // a header only: errors must not wait for the payload
    ParserOptions options;
    FrameError error;
  };
  const ParserOptions plain;
  const ParserOptions capped{.maxPayload = 100};
  const ParserOptions server{.masking = Masking::required};
  const ParserOptions client{.masking = Masking::forbidden};
  const Case cases[] = {
      {"reserved data opcode", "\x83\x00"s, plain, FrameError::reservedOpcode},
      {"reserved control opcode", "\x8b\x00"s, plain, FrameError::reservedOpcode},
      {"rsv1 not negotiated", "\xc1\x00"s, plain, FrameError::reservedBits},
      {"rsv3", "\x91\x00"s, {.allowedRsv = kRsv1}, FrameError::reservedBits},
      {"fragmented ping", "\x09\x00"s, plain, FrameError::fragmentedControl},
      {"fragmented close", "\x08\x00"s, plain, FrameError::fragmentedControl},
      {"ping of 126 bytes", "\x89\x7e\x00\x7e"s, plain, FrameError::controlTooLong},
      {"16-bit form for 125", "\x82\x7e\x00\x7d"s, plain, FrameError::nonMinimalLength},
      {"64-bit form for 65535", "\x82\x7f\x00\x00\x00\x00\x00\x00\xff\xff"s, plain,
       FrameError::nonMinimalLength},
      {"64-bit top bit", "\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00"s, plain,
       FrameError::lengthOverflow},
      {"unmasked to a server", "\x81\x00"s, server, FrameError::maskRule},
      {"masked to a client", "\x81\x80\x01\x02\x03\x04"s, client, FrameError::maskRule},
      {"7-bit length over cap", "\x82\x65"s, capped, FrameError::tooBig},
      {"16-bit length over cap", "\x82\x7e\x10\x00"s, capped, FrameError::tooBig},
      {"64-bit length over cap", "\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00"s, plain,
       FrameError::tooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameParser parser(c.options);
    parser.feed(c.bytes);
    EXPECT_FALSE(parser.next());
    EXPECT_EQ(parser.error(), c.error);
    // Failed for good: a valid frame afterwards is not parsed.
    parser.feed(encodeFrame(opcode::text, "ok"));
    EXPECT_FALSE(parser.next());
    EXPECT_EQ(parser.error(), c.error);
  }
  // closeCodeFor maps a parse error to the close status to send: 1009 for tooBig and 1002 for a
  // reserved opcode.
  EXPECT_EQ(closeCodeFor(FrameError::tooBig), 1009);
  EXPECT_EQ(closeCodeFor(FrameError::reservedOpcode), 1002);
}

// Values exactly at the limits pass: a 125-byte payload under a 125 cap, RSV1 when allowed, and a
// 125-byte pong, the control-frame maximum.
TEST(WsFrame, AcceptsWhatTheLimitsAllow) {
  FrameParser parser({.maxPayload = 125, .allowedRsv = kRsv1});
  parser.feed(encodeFrame(opcode::binary, pattern(125), {.rsv = kRsv1}) +
              encodeFrame(opcode::pong, pattern(125)));
  const auto frames = parseAll(parser);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].rsv, kRsv1);
  EXPECT_EQ(frames[0].payload, pattern(125));
  EXPECT_EQ(frames[1].payload, pattern(125));
  EXPECT_EQ(parser.error(), FrameError::none);
}

// Builds an unmasked Frame for the assembler tests; the field order is fin, rsv, opcode, masked,
// payload.
Frame frame(std::uint8_t op, std::string payload, bool fin = true, std::uint8_t rsv = 0) {
  return Frame{fin, rsv, op, false, std::move(payload)};
}

// With a 5-byte cap, a control frame inside a fragmented message comes out at once. The opcode and
// compression flag come from the first fragment. The cap applies to the joined payload, so
// "abc"+"de" is exactly 5 and passes while "abc"+"def" is 6 and fails.
TEST(WsFrame, AssemblesFragmentedMessages) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<Message> messages;
    FrameError error;
  };
  const Case cases[] = {
      {"ping between fragments is delivered first",
       {frame(opcode::text, "He", false), frame(opcode::ping, "p"),
        frame(opcode::continuation, "ll", false), frame(opcode::continuation, "o")},
       {{opcode::ping, "p"}, {opcode::text, "Hello"}},
       FrameError::none},
      {"compression flag comes from the first frame",
       {frame(opcode::binary, "ab", false, kRsv1), frame(opcode::continuation, "c")},
       {{opcode::binary, "abc", true}},
       FrameError::none},
      {"empty final fragment",
       {frame(opcode::text, "x", false), frame(opcode::continuation, "")},
       {{opcode::text, "x"}},
       FrameError::none},
      {"exactly the cap",
       {frame(opcode::text, "abc", false), frame(opcode::continuation, "de")},
       {{opcode::text, "abcde"}},
       FrameError::none},
      {"continuation without a message",
       {frame(opcode::continuation, "x")},
       {},
       FrameError::badContinuation},
      {"new message inside a fragmented one",
       {frame(opcode::text, "a", false), frame(opcode::binary, "b")},
       {},
       FrameError::expectedContinuation},
      {"fragments over the cap",
       {frame(opcode::text, "abc", false), frame(opcode::continuation, "def")},
       {},
       FrameError::tooBig},
      {"single frame over the cap", {frame(opcode::binary, "abcdef")}, {}, FrameError::tooBig},
      {"one-byte close payload", {frame(opcode::close, "x")}, {}, FrameError::badClosePayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageAssembler assembler(5);
    std::vector<Message> got;
    for (const auto& f : c.frames) {
      // add returns a message only when a final frame completes one; a non-final fragment yields
      // nothing.
      if (auto m = assembler.add(f)) got.push_back(std::move(*m));
    }
    EXPECT_EQ(assembler.error(), c.error);
    ASSERT_EQ(got.size(), c.messages.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].opcode, c.messages[i].opcode);
      EXPECT_EQ(got[i].payload, c.messages[i].payload);
      EXPECT_EQ(got[i].compressed, c.messages[i].compressed);
    }
  }
}

// A close payload is a two-byte big-endian code followed by the reason, and kNoStatusCode or 0
// encodes as an empty payload. An empty payload parses back as kNoStatusCode, and a single byte
// cannot hold a code, so it fails to parse.
TEST(WsFrame, ClosePayloads) {
  EXPECT_EQ(encodeClosePayload(4008, "Heartbeat timeout"), "\x0f\xa8Heartbeat timeout"s);
  EXPECT_EQ(encodeClosePayload(kNoStatusCode, "ignored"), "");
  EXPECT_EQ(encodeClosePayload(0, ""), "");

  const auto parsed = parseClosePayload("\x0f\xaaTunnel already occupied by another connection"s);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->code, 4010);
  EXPECT_EQ(parsed->reason, "Tunnel already occupied by another connection");
  EXPECT_EQ(parseClosePayload("")->code, kNoStatusCode);
  EXPECT_EQ(parseClosePayload("\x03\xf1"s)->code, 1009);
  EXPECT_FALSE(parseClosePayload("\x03"s));

  for (int code : {1000, 1003, 1007, 1014, 3000, 4001, 4999}) {
    EXPECT_TRUE(closeCodeAllowedOnWire(code)) << code;
  }
  // Inside 1000–1015 the codes 1004, 1005, 1006 and 1015 are refused, and so is anything below
  // 1000, 2999, or 5000 and up.
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) {
    EXPECT_FALSE(closeCodeAllowedOnWire(code)) << code;
  }
}

}  // namespace
}  // namespace rovel::client::ws
