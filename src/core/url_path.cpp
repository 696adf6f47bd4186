/*
 * Validates a percent-encoded string with Boost.URL and returns its decoded bytes, or nothing when
 * an escape is malformed.
 */
#include "core/url_path.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

namespace rovel::http {

std::optional<std::string> percentDecode(std::string_view s) {
  auto valid = boost::urls::make_pct_string_view(s);
  if (!valid) return std::nullopt;
  return valid->decode();
}

}  // namespace rovel::http
