#include "util/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace rovel::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = makeDecodeTable();

inline std::uint8_t sextet(char c) {
  return kDecode[static_cast<unsigned char>(c)];
}

bool hasLineBreak(std::string_view in) {
  // Two memchr scans beat find_first_of's per-character set lookup by far on large bodies.
  if (in.empty()) return false;  // an empty view may hold a null pointer, which memchr refuses
  return std::memchr(in.data(), '\n', in.size()) != nullptr ||
         std::memchr(in.data(), '\r', in.size()) != nullptr;
}

std::string withoutLineBreaks(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// Decodes as far as the input is valid. Returns true when all of it was valid.
bool decodeInto(std::string_view in, std::string& out) {
  const std::size_t n = in.size();
  out.resize(n / 4 * 3);
  char* w = out.data();
  std::size_t i = 0;
  bool ok = false;
  // Full groups without padding: the hot loop.
  while (i + 4 <= n) {
    const std::uint8_t a = sextet(in[i]), b = sextet(in[i + 1]), c = sextet(in[i + 2]),
                       d = sextet(in[i + 3]);
    if (((a | b | c | d) & 0xc0) != 0) break;  // kInvalid has the top bits set
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                            (std::uint32_t{c} << 6) | std::uint32_t{d};
    w[0] = static_cast<char>(v >> 16);
    w[1] = static_cast<char>(v >> 8);
    w[2] = static_cast<char>(v);
    w += 3;
    i += 4;
  }
  if (i == n) {
    ok = true;
  } else if (i + 4 <= n) {
    // A final padded group ("xx==" or "xxx="), or an error.
    const std::uint8_t a = sextet(in[i]), b = sextet(in[i + 1]);
    const std::uint8_t c = in[i + 2] == '=' ? 0 : sextet(in[i + 2]);
    const bool twoPads = in[i + 2] == '=' && in[i + 3] == '=';
    const bool onePad = in[i + 2] != '=' && in[i + 3] == '=';
    if (((a | b | c) & 0xc0) == 0 && (twoPads || onePad)) {
      *w++ = static_cast<char>((a << 2) | (b >> 4));
      if (onePad) *w++ = static_cast<char>((b << 4) | (c >> 2));
      ok = i + 4 == n;  // anything after the padding is an error
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return ok;
}

}  // namespace

void encodeTo(char* out, std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size();
  while (n >= 3) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
    p += 3;
    n -= 3;
    out += 4;
  }
  if (n == 1) {
    out[0] = kAlphabet[p[0] >> 2];
    out[1] = kAlphabet[(p[0] & 3) << 4];
    out[2] = '=';
    out[3] = '=';
  } else if (n == 2) {
    out[0] = kAlphabet[p[0] >> 2];
    out[1] = kAlphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
    out[2] = kAlphabet[(p[1] & 15) << 2];
    out[3] = '=';
  }
}

std::string encode(std::string_view in) {
  std::string out(encodedSize(in.size()), '\0');
  encodeTo(out.data(), in);
  return out;
}

std::optional<std::string> decode(std::string_view in) {
  std::string out;
  const bool ok = hasLineBreak(in) ? decodeInto(withoutLineBreaks(in), out) : decodeInto(in, out);
  if (!ok) return std::nullopt;
  return out;
}

std::string decodePrefix(std::string_view in) {
  std::string out;
  if (hasLineBreak(in)) {
    decodeInto(withoutLineBreaks(in), out);
  } else {
    decodeInto(in, out);
  }
  return out;
}

}  // namespace rovel::base64
