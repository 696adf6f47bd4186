#pragma once
// Plain HTTP request/answer records shared by every handler; no Beast here.
#include <string>
#include <string_view>
#include <vector>

namespace rovel::http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Header>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Header> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// An HTTP token (header names, cookie names): one or more of ALPHA DIGIT !#$%&'*+-.^_`|~
bool isToken(std::string_view s);
// A header value that cannot end the header early: no CR, LF or NUL.
bool isSafeHeaderValue(std::string_view s);

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  unsigned version = 11;
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer

  std::string_view path() const;   // target up to '?'
  std::string_view query() const;  // after '?', without it
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

}  // namespace rovel::http
