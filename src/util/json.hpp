#pragma once
// Our JSON wire form on top of Boost.JSON. Writing: object members in ascending byte order
// of their names, '<' '>' '&' escaped as \u003c \u003e \u0026 (safe to embed in HTML),
// invalid UTF-8 replaced by U+FFFD (WebSocket text messages must be valid UTF-8), doubles
// in their shortest round-trip form. Reading: lenient typed access where a member of the
// wrong type reads as absent and every number is a double.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace rovel::json {

// ---- Writing ----

// Appends s as a quoted, escaped JSON string.
void appendString(std::string& out, std::string_view s);
// Appends d in its shortest round-trip form: plain decimals for 1e-6 <= |d| < 1e21
// ("1.5", "100"), exponent form outside ("1e+21", "1e-7"). NaN and infinities have no
// JSON form and are written as null.
void appendNumber(std::string& out, double d);
// Appends d as plain text rather than JSON, the form peers expect where a number stands in
// for a text (header values): shortest digits, exponent form from 1e6 up and below 1e-4
// ("1e+06", "1.5e-05"), otherwise plain ("123456", "0.0001").
void appendNumberText(std::string& out, double d);
// Appends v, object members sorted by name at every depth.
void appendValue(std::string& out, const boost::json::value& v);
std::string serialize(const boost::json::value& v);

// Streams JSON into a caller-owned buffer: the message encoders use it to avoid building
// a tree first. Callers write object members in ascending order of their names themselves.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view name);

  void string(std::string_view s);
  // Writes raw bytes as a base64 string straight into the buffer: the alphabet needs no
  // escaping, so large bodies skip the per-character checks and the intermediate copy.
  void base64(std::string_view bytes);
  void integer(std::int64_t i);
  void number(double d);
  void boolean(bool b);
  void null();
  void value(const boost::json::value& v);

  // key() followed by the value: the common shape of a message member.
  void stringField(std::string_view name, std::string_view s) {
    key(name);
    string(s);
  }
  void base64Field(std::string_view name, std::string_view bytes) {
    key(name);
    base64(bytes);
  }
  void intField(std::string_view name, std::int64_t i) {
    key(name);
    integer(i);
  }
  void boolField(std::string_view name, bool b) {
    key(name);
    boolean(b);
  }

 private:
  void separate() {
    if (needComma_) out_.push_back(',');
    needComma_ = true;
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    needComma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    needComma_ = true;
  }

  std::string& out_;
  bool needComma_ = false;
};

// ---- Reading ----

inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

// Parses text that must hold one JSON object. Never throws on bad input: malformed JSON,
// a non-object or text longer than maxBytes give nullopt.
std::optional<boost::json::object> parseObject(std::string_view text,
                                               std::size_t maxBytes = kNoSizeLimit);

// A double truncated toward zero, or nullopt when it is NaN, infinite or outside int64
// (a plain cast would be undefined behaviour there).
std::optional<std::int64_t> truncateToInt(double d);

// The member's value when it is a JSON number, as a double (5 and 5.0 read alike).
std::optional<double> asNumber(const boost::json::value& v);

// Lenient member access: absent and wrong-typed members read alike.
std::string_view getStringView(const boost::json::object& obj, std::string_view key);  // or ""
std::string getString(const boost::json::object& obj, std::string_view key);           // or ""
std::optional<double> getNumber(const boost::json::object& obj, std::string_view key);
std::optional<std::int64_t> getInt(const boost::json::object& obj, std::string_view key);
std::optional<bool> getBool(const boost::json::object& obj, std::string_view key);
const boost::json::object* getObject(const boost::json::object& obj, std::string_view key);
const boost::json::array* getArray(const boost::json::object& obj, std::string_view key);

}  // namespace rovel::json
