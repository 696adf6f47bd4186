#pragma once
// Standard base64 (RFC 4648 section 4: '+', '/', '=' padding), the encoding of every
// binary payload carried inside control-channel JSON.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rovel::base64 {

// Length of the padded encoding of n bytes.
constexpr std::size_t encodedSize(std::size_t n) {
  return (n + 2) / 3 * 4;
}

// Writes exactly encodedSize(in.size()) characters at out.
void encodeTo(char* out, std::string_view in);

std::string encode(std::string_view in);

// Strict decode: the length (after dropping CR and LF, which line-wrapping encoders
// insert) must be a multiple of 4, only alphabet characters, '=' only as final padding.
// Non-zero bits left over in the last character are accepted, as most peers do.
std::optional<std::string> decode(std::string_view in);

// Forgiving decode for payloads whose damage should cost only the damaged tail: returns
// the bytes of every complete group before the first error (a padded last group counts
// even when garbage follows it).
std::string decodePrefix(std::string_view in);

}  // namespace rovel::base64
