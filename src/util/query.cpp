/*
 * Scans a raw query one pair at a time and returns the first value whose decoded name matches,
 * decoding names and values with '+' read as a space.
 */
#include "util/query.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace rovel {

namespace {

std::optional<std::string> unescape(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return pct->decode(opts);
}

}  // namespace

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    auto pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    // A pair without '=' reads as an empty value, so "a&b=2" gives "" for a.
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // A value with a malformed escape is skipped, and the scan goes on to later pairs with the
    // same name.
    if (value) return value;
  }
  return std::nullopt;
}

}  // namespace rovel
