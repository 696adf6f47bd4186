/*
 * Case-insensitive header lookup, token and header-value checks, and splitting a request target.
 * Headers keeps fields in a vector so order and duplicates survive; every lookup scans it linearly
 * and compares names with iequals.
 */
#include "core/http_types.hpp"

#include <algorithm>
#include <cctype>

namespace rovel::http {

bool isToken(std::string_view s) {
  // Punctuation allowed in an HTTP token besides letters and digits; an empty string is not a
  // token.
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

bool isSafeHeaderValue(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set, which a bare literal would end at.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // ASCII folding byte by byte through unsigned char, so bytes above 127 never reach
           // tolower as negative values.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& h : fields_) {
    if (iequals(h.name, name)) return h.value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Header& h) { return iequals(h.name, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : fields_) {
    if (iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // Every earlier field of the name goes and the new one lands at the end: set("A","3") on A:1,
  // B:2, a:4 leaves B:2, A:3.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& h) { return iequals(h.name, name); });
}

std::string_view Request::path() const {
  std::string_view t = target;
  // With no '?', find gives npos and substr returns the whole target; /a?b=1 gives path /a and
  // query b=1.
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

}  // namespace rovel::http
