/*
 * Turns bytes from OpenSSL's RAND_bytes into hex identifiers, letter-and-digit codes and prefixed
 * tokens, mapping bytes onto an alphabet by rejection so every character is equally likely. A
 * failed read throws RandomSourceError rather than returning a weaker value. Stream ids alone come
 * from a per-thread Mersenne Twister and never touch OpenSSL.
 */
#include "db/ids.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <fmt/format.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>
#include <thread>

namespace rovel::db {
namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Fills all n bytes or throws; the message carries the first queued OpenSSL error string, or
// "unknown error" when that queue is empty.
void secureBytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  unsigned long code = ERR_get_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  throw RandomSourceError(std::string("reading the random source failed: ") + reason);
}

// `count` characters of `alphabet` (at most 256 long), each drawn uniformly: bytes at or above
// the largest multiple of the alphabet size are thrown away rather than folded in.
std::string drawFrom(std::string_view alphabet, std::size_t count) {
  const unsigned n = static_cast<unsigned>(alphabet.size());
  // For the 36-character code alphabet limit is 256 - 4 = 252, so bytes 252 to 255 are skipped;
  // for the 64-character token alphabet limit is 256 and no byte is lost.
  const unsigned limit = 256 - 256 % n;
  std::string out;
  out.reserve(count);
  std::array<unsigned char, 64> buf{};
  while (out.size() < count) {
    secureBytes(buf.data(), buf.size());
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % n]);
      if (out.size() == count) break;
    }
  }
  return out;
}

std::string tokenBody() {
  return drawFrom(kTokenAlphabet, 32);
}

// Seeded once per thread from four random_device draws, the steady clock and a hash of the thread
// id; thread_local keeps threads from sharing generator state.
std::mt19937& streamRng() {
  thread_local std::mt19937 rng = [] {
    std::random_device rd;
    auto t = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    auto tid = static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    std::seed_seq seq{rd(), rd(), rd(), rd(), t, tid};
    return std::mt19937(seq);
  }();
  return rng;
}

}  // namespace

std::uint64_t secureRandom64() {
  unsigned char b[8];
  secureBytes(b, sizeof b);
  std::uint64_t v = 0;
  // The first byte drawn ends up as the most significant.
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

unsigned secureUniform(unsigned n) {
  if (n <= 1) return 0;
  // Values at or above the largest multiple of n below 2^32 are rejected.
  const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % n);
  for (;;) {
    unsigned char b[4];
    secureBytes(b, sizeof b);
    uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    if (v < limit) return v % n;
  }
}

std::string newUUID() {
  std::array<unsigned char, 16> b{};
  secureBytes(b.data(), b.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string genCode() {
  // An all-digit code would read as a number; such a candidate is drawn again.
  for (;;) {
    auto code = drawFrom(kCodeAlphabet, 8);
    if (code.find_first_not_of("0123456789") != std::string::npos) return code;
  }
}

std::string genToken() {
  return "rov_" + tokenBody();
}

std::string genAgentToken() {
  return "rovagt_" + tokenBody();
}

std::string genStreamID() {
  std::uniform_int_distribution<uint32_t> dist(0, (uint32_t{1} << 31) - 1);
  return fmt::format("{:08x}", dist(streamRng()));
}

}  // namespace rovel::db
