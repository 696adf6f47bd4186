/*
 * Builds a double-quoted copy by walking the input byte by byte. ASCII bytes go through a switch
 * of escapes. Any byte at or above 0x80 goes to utf8At, which either checks one whole sequence and
 * gives its code point or returns 0. A bad byte is escaped alone and decoding resumes at the next
 * byte, so it never swallows its neighbours.
 */
#include "util/quote.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace rovel {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0; its code point in `cp`.
std::size_t utf8At(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length. 0x80–0xC1 (continuation bytes and overlong two-byte leads) get
  // 0.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (b >= 0xF5 || n == 0 || i + n > s.size()) return 0;
  // Keeps the lead's payload bits: for n=2 the mask is 0x7F>>2 = 0x1F, so 0xC3 starts cp at 3.
  cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values above U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
      cp > 0x10FFFF) {
    return 0;
  }
  return n;
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    auto n = utf8At(s, i, cp);
    if (n == 0) {
      // Only the lead byte is escaped; its would-be continuation bytes are examined again on later
      // passes.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (cp < 0xA0 || cp == 0xAD || (cp >= 0x2028 && cp <= 0x2029)) {
      // C1 controls, soft hyphen, line and paragraph separators: invisible or line-breaking.
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

}  // namespace rovel
