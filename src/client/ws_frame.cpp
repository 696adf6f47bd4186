/*
 * Encodes, parses and reassembles WebSocket frames without doing any I/O. encodeFrame writes the
 * header with the shortest length form, then masks its own copy of the payload in place.
 * FrameParser keeps the bytes it is fed and returns one frame per next() call, checking each
 * header before it waits for the payload. MessageAssembler takes those frames in order and joins
 * data fragments until one arrives with FIN. The parser and the assembler both keep their first
 * error and return nullopt from then on. The close helpers convert between a close frame's payload
 * and its code and reason.
 */
#include "client/ws_frame.hpp"

#include <cstring>
#include <utility>

namespace rovel::client::ws {
namespace {

bool reservedOpcode(std::uint8_t op) {
  // Opcodes are 4 bits, so op >= 0xB covers 0xB through 0xF; 0x0-0x2 and 0x8-0xA are the defined
  // ones.
  return (op >= 0x3 && op <= 0x7) || op >= 0xB;
}

std::uint64_t readBigEndian(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  // Example: bytes 0x01 0x2C with n = 2 give (0x01 << 8) | 0x2C = 300.
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void applyMask(char* data, std::size_t size, MaskKey key, std::size_t offset) {
  // Eight bytes at a time with the key rotated to the offset: 64 MiB payloads are masked
  // on the event-loop thread.
  unsigned char rotated[8];
  // The key is rotated so that rotated[0] lines up with payload byte `offset`. Example: offset 1
  // and key k0 k1 k2 k3 give k1 k2 k3 k0 k1 k2 k3 k0. The 4-byte period repeats twice, so one
  // 64-bit XOR covers 8 bytes.
  for (int i = 0; i < 8; ++i) rotated[i] = key[(offset + i) & 3];
  std::uint64_t word;
  std::memcpy(&word, rotated, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= word;
    std::memcpy(data + i, &chunk, 8);
  }
  // The tail starts at a multiple of 8, so i & 7 still indexes the rotated key in phase with the
  // word loop.
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ rotated[i & 7]);
}

std::string encodeFrame(std::uint8_t op, std::string_view payload, EncodeOptions o) {
  std::string out;
  // 14 is the longest possible header: 2 fixed bytes, 8 for the 64-bit length and 4 for the mask
  // key.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>((o.fin ? 0x80 : 0) | ((o.rsv & 0x7) << 4) | (op & 0xF)));
  const unsigned char maskBit = o.mask ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    // Example: a 300-byte payload gives length byte 126, then 0x01 0x2C big-endian.
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  if (o.mask) out.append(reinterpret_cast<const char*>(o.mask->data()), 4);
  const std::size_t start = out.size();
  out.append(payload);
  // Only the appended copy is masked; the caller's payload view is left untouched.
  if (o.mask) applyMask(out.data() + start, payload.size(), *o.mask);
  return out;
}

int closeCodeFor(FrameError e) {
  // 1009 is the RFC 6455 code for a message too big to process; every other framing error maps to
  // 1002, the protocol error.
  return e == FrameError::tooBig ? 1009 : 1002;
}

std::string_view describe(FrameError e) {
  switch (e) {
    case FrameError::none:
      return "no error";
    case FrameError::reservedOpcode:
      return "reserved opcode";
    case FrameError::reservedBits:
      return "reserved bits set";
    case FrameError::fragmentedControl:
      return "fragmented control frame";
    case FrameError::controlTooLong:
      return "control frame payload over 125 bytes";
    case FrameError::nonMinimalLength:
      return "payload length not in its shortest form";
    case FrameError::lengthOverflow:
      return "payload length with the top bit set";
    case FrameError::maskRule:
      return "frame masking against the peer's role";
    case FrameError::tooBig:
      return "frame or message too big";
    case FrameError::badContinuation:
      return "continuation frame without a message";
    case FrameError::expectedContinuation:
      return "data frame inside a fragmented message";
    case FrameError::badClosePayload:
      return "one-byte close payload";
  }
  return "unknown frame error";
}

void FrameParser::feed(std::string_view bytes) {
  // When every byte has been consumed the buffer is reset. Otherwise it is compacted once the
  // consumed prefix is at least as long as the rest. Example: size 100 and pos 60 leave 40 bytes,
  // and since 60 >= 40 the front 60 are erased. Each erase therefore moves no more bytes than
  // next() already consumed.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= buf_.size() - pos_) {
    buf_.erase(0, pos_);  // cheap: at most as many bytes as were already consumed
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<Frame> FrameParser::fail(FrameError e) {
  error_ = e;
  // The buffered bytes are dropped, and because error_ is set every later next() returns nullopt
  // at once, so the parser stays failed.
  buf_.clear();
  pos_ = 0;
  return std::nullopt;
}

std::optional<Frame> FrameParser::next() {
  if (error_ != FrameError::none) return std::nullopt;
  const std::size_t avail = buf_.size() - pos_;
  if (avail < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);

  Frame f;
  f.fin = (p[0] & 0x80) != 0;
  f.rsv = (p[0] >> 4) & 0x7;
  f.opcode = p[0] & 0xF;
  f.masked = (p[1] & 0x80) != 0;
  const unsigned len7 = p[1] & 0x7F;

  // These checks need only the first two bytes, so a bad header fails before its extended length
  // or payload has arrived.
  if (reservedOpcode(f.opcode)) return fail(FrameError::reservedOpcode);
  if ((f.rsv & ~opts_.allowedRsv) != 0) return fail(FrameError::reservedBits);
  if (isControl(f.opcode)) {
    if (!f.fin) return fail(FrameError::fragmentedControl);
    // A control frame's 7-bit length of 126 or 127 would announce an extended length, and both are
    // over 125, so they fail here.
    if (len7 > kMaxControlPayload) return fail(FrameError::controlTooLong);
  }
  if ((opts_.masking == Masking::required && !f.masked) ||
      (opts_.masking == Masking::forbidden && f.masked)) {
    return fail(FrameError::maskRule);
  }

  std::size_t header = 2;
  std::uint64_t length = len7;
  if (len7 == 126) {
    if (avail < 4) return std::nullopt;
    length = readBigEndian(p + 2, 2);
    // Example: a 16-bit length of 100 fails, because the 7-bit field can hold it.
    if (length <= 125) return fail(FrameError::nonMinimalLength);
    header = 4;
  } else if (len7 == 127) {
    if (avail < 10) return std::nullopt;
    length = readBigEndian(p + 2, 8);
    if (length >> 63) return fail(FrameError::lengthOverflow);
    if (length <= 0xFFFF) return fail(FrameError::nonMinimalLength);
    header = 10;
  }
  // The cap is checked before the payload is waited for, so a huge declared length never makes the
  // buffer grow toward it.
  if (length > opts_.maxPayload) return fail(FrameError::tooBig);

  MaskKey key{};
  if (f.masked) {
    if (avail < header + 4) return std::nullopt;
    std::memcpy(key.data(), p + header, 4);
    header += 4;
  }
  // The comparison is written as a subtraction so that a 64-bit length near the top cannot wrap
  // when added to header. The checks above ensure avail >= header at this point.
  if (avail - header < length) return std::nullopt;

  f.payload.assign(buf_, pos_ + header, length);
  if (f.masked) applyMask(f.payload.data(), f.payload.size(), key);
  pos_ += header + length;
  return f;
}

std::optional<Message> MessageAssembler::fail(FrameError e) {
  error_ = e;
  partial_ = Message{};
  inMessage_ = false;
  return std::nullopt;
}

std::optional<Message> MessageAssembler::add(Frame f) {
  if (error_ != FrameError::none) return std::nullopt;
  if (isControl(f.opcode)) {
    // A close payload is either empty or at least the 2-byte code, so exactly one byte is the only
    // length ruled out here.
    if (f.opcode == opcode::close && f.payload.size() == 1) {
      return fail(FrameError::badClosePayload);
    }
    // Control frames pass straight through even when inMessage_ is set, and the partial data
    // message is kept.
    return Message{f.opcode, std::move(f.payload), false};
  }
  if (f.opcode == opcode::continuation) {
    if (!inMessage_) return fail(FrameError::badContinuation);
    // partial_ never exceeds max_, because the first frame was checked against max_ and every
    // append is checked here, so the subtraction cannot underflow.
    if (f.payload.size() > max_ - partial_.payload.size()) return fail(FrameError::tooBig);
    partial_.payload.append(f.payload);
    if (!f.fin) return std::nullopt;
    inMessage_ = false;
    // std::exchange hands back the joined message and resets partial_ for the next one.
    return std::exchange(partial_, Message{});
  }
  if (inMessage_) return fail(FrameError::expectedContinuation);
  if (f.payload.size() > max_) return fail(FrameError::tooBig);
  // Only the first frame's RSV1 sets compressed; continuation frames do not change it.
  Message m{f.opcode, std::move(f.payload), (f.rsv & kRsv1) != 0};
  if (f.fin) return m;
  partial_ = std::move(m);
  inMessage_ = true;
  return std::nullopt;
}

std::string encodeClosePayload(int code, std::string_view reason) {
  if (code == 0 || code == kNoStatusCode) return {};
  std::string out;
  out.reserve(2 + reason.size());
  // Example: code 1000 becomes 0x03 0xE8, followed by the reason bytes.
  out.push_back(static_cast<char>((code >> 8) & 0xFF));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
  return out;
}

std::optional<ClosePayload> parseClosePayload(std::string_view payload) {
  // An empty payload yields the default ClosePayload, whose code is 1005.
  if (payload.empty()) return ClosePayload{};
  if (payload.size() == 1) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  return ClosePayload{static_cast<int>(readBigEndian(p, 2)), std::string(payload.substr(2))};
}

bool closeCodeAllowedOnWire(int code) {
  // 1004-1006 and 1015 are left out, along with everything outside 1000-1014 and 3000-4999.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace rovel::client::ws
