/*
 * Writes JSON in a canonical form and reads it leniently. On the writing side, appendValue
 * recurses through arrays and objects, and appendObject sorts pointers to the members by name
 * before writing them. Strings go through appendString and numbers through shortestDecimal, whose
 * digits and exponent appendFixed or appendExponent lay out. Writer calls the same appenders on a
 * caller's buffer and tracks only whether a comma is due. On the reading side, parseObject
 * produces the tree, and the get helpers look a member up once and treat absent and wrong-typed
 * members alike.
 */
#include "util/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/parse.hpp>

#include "util/base64.hpp"

namespace rovel::json {
namespace {

// 0: copy as is; 1: needs an escape; 2: first byte of a multi-byte sequence to validate.
constexpr std::array<std::uint8_t, 256> makeEscapeTable() {
  // Bytes 0x00-0x1f and the five characters below need an escape; 0x7f and the rest of ASCII are
  // copied as they are.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kEscape = makeEscapeTable();

// Length of the valid UTF-8 sequence starting at p, or 0 when it is not one (overlong
// forms, surrogates and code points past U+10FFFF are invalid).
std::size_t utf8Length(const unsigned char* p, std::size_t avail) {
  const unsigned c = p[0];
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  // Below 0xc2 are stray continuation bytes 0x80-0xbf and the overlong leads 0xc0 and 0xc1;
  // appendString passes only bytes from 0x80 up.
  if (c < 0xc2) return 0;
  if (c < 0xe0) return cont(1) ? 2 : 0;
  if (c < 0xf0) {
    // The second-byte range is narrowed for 0xe0 (at least 0xa0, else overlong) and 0xed (at most
    // 0x9f, else a surrogate); cont also fails past avail, so a truncated sequence reads as
    // invalid.
    const unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c < 0xf5) {
    // Likewise 0xf0 needs at least 0x90 (else overlong) and 0xf4 at most 0x8f (else past
    // U+10FFFF); leads from 0xf5 up fall through to 0.
    const unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    }
  }
}

template <class T>
void appendInteger(std::string& out, T i) {
  // 24 bytes hold the longest int64 or uint64 text, which is 20 characters, so to_chars cannot run
  // out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void appendObject(std::string& out, const boost::json::object& obj) {
  using Member = const boost::json::key_value_pair*;
  // For char, string_view comparison orders by unsigned byte value, which gives the ascending byte
  // order of the wire form.
  auto byName = [](Member a, Member b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  };
  auto write = [&](Member* first, Member* last) {
    std::sort(first, last, byName);
    out.push_back('{');
    for (Member* m = first; m != last; ++m) {
      if (m != first) out.push_back(',');
      appendString(out, (*m)->key());
      out.push_back(':');
      appendValue(out, (*m)->value());
    }
    out.push_back('}');
  };
  // Messages have a handful of members: sort them on the stack.
  constexpr std::size_t kSmall = 16;
  // Only pointers to the members are sorted, so the object is left untouched; up to 16 fit the
  // fixed array, and larger objects use a vector.
  if (obj.size() <= kSmall) {
    std::array<Member, kSmall> members;
    std::size_t n = 0;
    for (const auto& kv : obj) members[n++] = &kv;
    write(members.data(), members.data() + n);
  } else {
    std::vector<Member> members;
    members.reserve(obj.size());
    for (const auto& kv : obj) members.push_back(&kv);
    write(members.data(), members.data() + members.size());
  }
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t kind = kEscape[p[i]];
    if (kind == 0) {
      ++i;
      continue;
    }
    // A valid sequence is skipped whole and stays in the pending run; an invalid lead byte falls
    // through and is replaced.
    if (kind == 2) {
      if (const std::size_t len = utf8Length(p + i, n - i); len != 0) {
        i += len;
        continue;
      }
    }
    // Unchanged bytes are not copied one at a time: the span since run is appended in one call
    // here, before the escape, and once more after the loop.
    out.append(s.data() + run, i - run);
    if (kind == 1) {
      appendEscape(out, p[i]);
    } else {
      // One U+FFFD replaces each invalid byte. A sequence cut short at the end (0xe2 0x82) gives
      // two: 0xe2 fails for lack of a third byte, then 0x82 fails as a stray continuation byte.
      out += "\\ufffd";
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

namespace {

// The shortest digits of a finite, non-zero double that round-trip, and its decimal
// exponent: d = 0.d1d2d3... * 10^(exp + 1). Fixed notation is built from these digits
// because to_chars' own fixed form prints large values' exact digits
// ("123456789012345683968") rather than the shortest ones padded with zeros.
struct Decimal {
  bool negative = false;
  char digits[20] = {};
  int count = 0;
  int exp = 0;
};

Decimal shortestDecimal(double d) {
  char sci[40];
  // Scientific to_chars without a precision gives the shortest digits that round-trip. For 1234.5
  // it prints "1.2345e+03", and the loop keeps the digits "12345" (count 5) without the point.
  const char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  Decimal dec;
  const char* p = sci;
  if (*p == '-') {
    dec.negative = true;
    ++p;
  }
  for (; *p != 'e'; ++p)
    if (*p != '.') dec.digits[dec.count++] = *p;
  // from_chars rejects a leading '+', so that sign is skipped; a '-' is kept and read as part of a
  // negative exponent.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, dec.exp);
  return dec;
}

void appendFixed(std::string& out, const Decimal& dec) {
  if (dec.negative) out.push_back('-');
  const auto count = static_cast<std::size_t>(dec.count);
  // For exp -4 and the digits "12", three zeros follow "0.", giving 0.00012.
  if (dec.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dec.exp - 1), '0');
    out.append(dec.digits, count);
    return;
  }
  // intDigits counts the digits before the point. For 1.2345e+03 it is 4, written as "1234.5"; for
  // 1e20 it is 21, one digit padded with 20 zeros.
  const auto intDigits = static_cast<std::size_t>(dec.exp) + 1;
  if (count <= intDigits) {
    out.append(dec.digits, count);
    out.append(intDigits - count, '0');
  } else {
    out.append(dec.digits, intDigits);
    out.push_back('.');
    out.append(dec.digits + intDigits, count - intDigits);
  }
}

// minExpDigits pads the exponent with leading zeros: 1 for JSON ("1e+21"), 2 for the text form
// ("1e+06").
void appendExponent(std::string& out, const Decimal& dec, int minExpDigits) {
  if (dec.negative) out.push_back('-');
  out.push_back(dec.digits[0]);
  if (dec.count > 1) {
    out.push_back('.');
    out.append(dec.digits + 1, static_cast<std::size_t>(dec.count - 1));
  }
  out.push_back('e');
  out.push_back(dec.exp < 0 ? '-' : '+');
  const std::string expDigits = std::to_string(dec.exp < 0 ? -dec.exp : dec.exp);
  if (static_cast<int>(expDigits.size()) < minExpDigits) {
    out.append(static_cast<std::size_t>(minExpDigits) - expDigits.size(), '0');
  }
  out += expDigits;
}

// Shared by both number forms: true when d was NaN, infinite or zero and is written.
bool appendSpecial(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
  } else if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
  } else {
    return false;
  }
  return true;
}

}  // namespace

void appendNumber(std::string& out, double d) {
  if (appendSpecial(out, d)) return;
  const double a = std::fabs(d);
  const Decimal dec = shortestDecimal(d);
  if (a < 1e-6 || a >= 1e21) {
    appendExponent(out, dec, 1);
  } else {
    appendFixed(out, dec);
  }
}

void appendNumberText(std::string& out, double d) {
  if (appendSpecial(out, d)) return;
  const Decimal dec = shortestDecimal(d);
  // Here the choice rests on the decimal exponent. 123456 has exp 5 and stays plain, 1e6 has exp 6
  // and becomes "1e+06", and 0.0001 has exp -4 and stays plain.
  if (dec.exp < -4 || dec.exp >= 6) {
    appendExponent(out, dec, 2);
  } else {
    appendFixed(out, dec);
  }
}

void appendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      appendInteger(out, v.get_int64());
      return;
    case boost::json::kind::uint64:
      appendInteger(out, v.get_uint64());
      return;
    case boost::json::kind::double_:
      appendNumber(out, v.get_double());
      return;
    case boost::json::kind::string:
      appendString(out, v.get_string());
      return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object:
      appendObject(out, v.get_object());
      return;
  }
}

std::string serialize(const boost::json::value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

// ---- Writer ----

void Writer::key(std::string_view name) {
  // separate() puts the comma before the name; clearing needComma_ after the colon keeps a comma
  // from being written before the value that follows.
  separate();
  appendString(out_, name);
  out_.push_back(':');
  needComma_ = false;
}

void Writer::string(std::string_view s) {
  separate();
  appendString(out_, s);
}

void Writer::base64(std::string_view bytes) {
  separate();
  const std::size_t at = out_.size();
  // The buffer grows once to its final size (opening quote, encodedSize characters, closing
  // quote), and encodeTo fills the middle in place. For example, 5 bytes take 8 characters, so 10
  // are added.
  out_.resize(at + base64::encodedSize(bytes.size()) + 2);
  out_[at] = '"';
  base64::encodeTo(out_.data() + at + 1, bytes);
  out_.back() = '"';
}

void Writer::integer(std::int64_t i) {
  separate();
  appendInteger(out_, i);
}

void Writer::number(double d) {
  separate();
  appendNumber(out_, d);
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::value(const boost::json::value& v) {
  separate();
  appendValue(out_, v);
}

// ---- Reading ----

std::optional<boost::json::object> parseObject(std::string_view text, std::size_t maxBytes) {
  // The size limit is checked first, so oversized text is rejected without being parsed.
  if (text.size() > maxBytes) return std::nullopt;
  boost::json::parse_options opt;
  opt.max_depth = 128;  // offers nest a little; the library default of 32 is tight
  boost::json::error_code ec;
  // The error_code overload reports malformed text in ec instead of throwing.
  boost::json::value v =
      boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, opt);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

std::optional<std::int64_t> truncateToInt(double d) {
  // Both bounds are exact doubles: -2^63 is representable, 2^63 is the first value past.
  constexpr double kMin = -9223372036854775808.0;
  constexpr double kPastMax = 9223372036854775808.0;
  if (!(d >= kMin && d < kPastMax)) return std::nullopt;  // also rejects NaN
  // The cast truncates toward zero: 3.9 gives 3, and -3.9 gives -3.
  return static_cast<std::int64_t>(d);
}

std::optional<double> asNumber(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return v.get_double();
    case boost::json::kind::int64:
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    default:
      return std::nullopt;
  }
}

namespace {
const boost::json::value* member(const boost::json::object& obj, std::string_view key) {
  return obj.if_contains(boost::json::string_view(key.data(), key.size()));
}
}  // namespace

std::string_view getStringView(const boost::json::object& obj, std::string_view key) {
  const auto* v = member(obj, key);
  // The view points into obj's storage and is valid only while obj and that member are.
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

std::string getString(const boost::json::object& obj, std::string_view key) {
  return std::string(getStringView(obj, key));
}

std::optional<double> getNumber(const boost::json::object& obj, std::string_view key) {
  const auto* v = member(obj, key);
  if (v == nullptr) return std::nullopt;
  return asNumber(*v);
}

std::optional<std::int64_t> getInt(const boost::json::object& obj, std::string_view key) {
  const auto d = getNumber(obj, key);
  if (!d) return std::nullopt;
  // A fraction is cut off, so 5.7 reads as 5. A string such as "5" reads as absent, and so does
  // 1e19, which is past int64.
  return truncateToInt(*d);
}

std::optional<bool> getBool(const boost::json::object& obj, std::string_view key) {
  const auto* v = member(obj, key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

const boost::json::object* getObject(const boost::json::object& obj, std::string_view key) {
  const auto* v = member(obj, key);
  // The pointer refers into obj; it is null for an absent member or one of another type.
  return v != nullptr ? v->if_object() : nullptr;
}

const boost::json::array* getArray(const boost::json::object& obj, std::string_view key) {
  const auto* v = member(obj, key);
  return v != nullptr ? v->if_array() : nullptr;
}

}  // namespace rovel::json
