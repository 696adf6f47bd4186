/*
 * Splits Cookie header text into name=value pieces at ';' with one shared walker, forEachPair,
 * which trims each name and value and stops as soon as its callback returns true. cookieValue
 * searches every Cookie header in order for the first acceptable pair, stripCookies rebuilds one
 * header from the pieces it keeps, and setCookieName reads the name from a Set-Cookie value.
 */
#include "core/cookies.hpp"

#include <algorithm>

#include "util/ascii.hpp"

namespace rovel::http {
namespace {

// Printable ASCII other than double quote, semicolon and backslash; a space passes.
bool validValueByte(char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Calls f(name, value) for each "name=value" piece of one Cookie header; a piece without
// '=' has an empty value.
template <class F>
void forEachPair(std::string_view header, F&& f) {
  // Each pass cuts one piece up to the next ';'; with none left, the rest is the last piece and
  // the loop ends.
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    const std::string_view piece = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const std::size_t eq = piece.find('=');
    const std::string_view name = trimBlanks(piece.substr(0, eq));
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : trimBlanks(piece.substr(eq + 1));
    if (f(name, value, piece)) return;
  }
}

}  // namespace

std::optional<std::string> cookieValue(const Headers& headers, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& h : headers) {
    if (!iequals(h.name, "Cookie")) continue;
    forEachPair(h.value, [&](std::string_view n, std::string_view v, std::string_view) {
      // A pair of another name, or a non-token name, is skipped and the walk goes on, so a later
      // pair of that name can still match.
      if (n != name || !isToken(n)) return false;
      // Surrounding quotes go before the byte check: "\"abc\"" gives abc, while a lone '"' stays
      // and is rejected.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!std::all_of(v.begin(), v.end(), validValueByte)) return false;
      found.emplace(v);
      return true;
    });
    if (found) break;
  }
  return found;
}

std::string stripCookies(std::string_view cookieHeader,
                         std::initializer_list<std::string_view> names) {
  std::string out;
  forEachPair(cookieHeader, [&](std::string_view n, std::string_view, std::string_view piece) {
    // Matching pieces are dropped whole; the rest are rejoined with "; " and empty ones, as in
    // "a=1;;b=2", vanish.
    if (std::find(names.begin(), names.end(), n) != names.end()) return false;
    const std::string_view kept = trimBlanks(piece);
    if (kept.empty()) return false;
    if (!out.empty()) out += "; ";
    out += kept;
    return false;
  });
  return out;
}

std::string_view setCookieName(std::string_view setCookie) {
  return trimBlanks(setCookie.substr(0, setCookie.find_first_of("=;")));
}

}  // namespace rovel::http
