#pragma once
// WebSocket framing (RFC 6455 section 5) without I/O: encoding frames, an incremental
// frame parser with a payload cap, and the reassembly of fragmented messages. Both peers'
// roles are covered (the masking rule is a parser option) so tests can play the server.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovel::client::ws {

namespace opcode {
inline constexpr std::uint8_t continuation = 0x0;
inline constexpr std::uint8_t text = 0x1;
inline constexpr std::uint8_t binary = 0x2;
inline constexpr std::uint8_t close = 0x8;
inline constexpr std::uint8_t ping = 0x9;
inline constexpr std::uint8_t pong = 0xA;
}  // namespace opcode

inline constexpr bool isControl(std::uint8_t op) {
  return (op & 0x8) != 0;
}

inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::uint8_t kRsv1 = 0x4;  // rsv bits as a 3-bit value: RSV1 RSV2 RSV3

using MaskKey = std::array<std::uint8_t, 4>;

// XORs data with the key, starting at byte `offset` of the masked payload.
void applyMask(char* data, std::size_t size, MaskKey key, std::size_t offset = 0);

struct EncodeOptions {
  bool fin = true;
  std::uint8_t rsv = 0;  // 3 bits; non-zero only for extensions or misbehaviour
  std::optional<MaskKey> mask = std::nullopt;
};

// One frame with the shortest length form. Nothing is validated, so any frame a
// misbehaving peer could send can be produced.
std::string encodeFrame(std::uint8_t op, std::string_view payload, EncodeOptions o = {});

struct Frame {
  bool fin = true;
  std::uint8_t rsv = 0;
  std::uint8_t opcode = 0;
  bool masked = false;  // as it arrived; the payload is already unmasked
  std::string payload{};
};

enum class FrameError {
  none,
  reservedOpcode,        // 3-7, B-F
  reservedBits,          // RSV bits not allowed by a negotiated extension
  fragmentedControl,     // control frame without FIN
  controlTooLong,        // control payload over 125 bytes
  nonMinimalLength,      // 16- or 64-bit length form for a length the shorter form holds
  lengthOverflow,        // 64-bit length with the top bit set
  maskRule,              // masked where it must not be, or the reverse
  tooBig,                // frame or message over the caller's cap
  badContinuation,       // continuation without a message in progress
  expectedContinuation,  // new data frame inside a fragmented message
  badClosePayload,       // a one-byte close payload
};

// The close code to fail the connection with, and a short text for logs.
int closeCodeFor(FrameError e);
std::string_view describe(FrameError e);

enum class Masking { any, required, forbidden };

struct ParserOptions {
  std::size_t maxPayload = 64u << 20;
  std::uint8_t allowedRsv = 0;
  Masking masking = Masking::any;
};

// Frames out of a byte stream fed in pieces of any size. A header stating more than
// maxPayload fails before any of its payload is buffered, so memory stays bounded by the
// cap plus what the caller feeds ahead. After an error the parser stays failed.
class FrameParser {
 public:
  explicit FrameParser(ParserOptions o = {}) : opts_(o) {}

  void feed(std::string_view bytes);
  // The next complete frame; nullopt when more bytes are needed or the stream failed.
  std::optional<Frame> next();
  FrameError error() const { return error_; }
  // Bytes fed but not yet returned as frames (a partial frame when non-zero at EOF).
  std::size_t buffered() const { return buf_.size() - pos_; }
  void setAllowedRsv(std::uint8_t rsv) { opts_.allowedRsv = rsv; }

 private:
  std::optional<Frame> fail(FrameError e);

  ParserOptions opts_;
  std::string buf_;
  std::size_t pos_ = 0;
  FrameError error_ = FrameError::none;
};

struct Message {
  std::uint8_t opcode = 0;  // text, binary, or the control opcode
  std::string payload{};
  bool compressed = false;  // RSV1 on the first frame (permessage-deflate)
};

// Joins data frames into messages; control frames pass through at once, even between
// the fragments of a data message, as the protocol allows.
class MessageAssembler {
 public:
  explicit MessageAssembler(std::size_t maxMessage = 64u << 20) : max_(maxMessage) {}

  // A finished message, or nullopt while a fragmented one is incomplete or on error.
  std::optional<Message> add(Frame f);
  FrameError error() const { return error_; }
  bool inMessage() const { return inMessage_; }

 private:
  std::optional<Message> fail(FrameError e);

  std::size_t max_;
  Message partial_;
  bool inMessage_ = false;
  FrameError error_ = FrameError::none;
};

// A close frame's payload. Code 1005 ("no status") stands for an empty payload.
struct ClosePayload {
  int code = 1005;
  std::string reason{};
};
inline constexpr int kNoStatusCode = 1005;

// Empty for code 1005 or 0; otherwise the big-endian code and the reason.
std::string encodeClosePayload(int code, std::string_view reason);
// nullopt only for a one-byte payload: any code is passed on, so a peer's odd code can
// be seen rather than hidden behind a protocol error.
std::optional<ClosePayload> parseClosePayload(std::string_view payload);
// Whether a peer may put the code in a close frame (1005, 1006, 1015 and the unassigned
// ranges may not).
bool closeCodeAllowedOnWire(int code);

}  // namespace rovel::client::ws
