#include "core/router.hpp"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <stdexcept>
#include <utility>

namespace rovel::http {
namespace {

namespace urls = boost::urls;

// RFC 3986 path and query characters; '\' is in neither, so no browser reads it as a slash.
constexpr auto kPathChars = urls::pchars + '/';
constexpr auto kQueryChars = urls::pchars + '/' + '?';

// The query as sent, with its escapes kept (Boost.URL never leaves '%' alone) and any
// other byte a URL cannot carry encoded.
void appendQuery(std::string& out, std::string_view rawQuery) {
  for (;;) {
    const std::size_t pct = rawQuery.find('%');
    out += urls::encode(rawQuery.substr(0, pct), kQueryChars);
    if (pct == std::string_view::npos) return;
    out += '%';
    rawQuery.remove_prefix(pct + 1);
  }
}

Match redirectTo(std::string_view path, std::string_view rawQuery) {
  Match m;
  m.kind = Match::Kind::redirect;
  m.status = 301;
  m.location = redirectLocation(path, rawQuery);
  return m;
}

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("router: pattern must start with '/': \"" + pattern + "\"");
  }
  if (!handler) throw std::invalid_argument("router: no handler for " + pattern);
  const bool subtree = pattern.back() == '/';
  auto [it, inserted] = routes_.emplace(pattern, std::move(handler));
  if (!inserted) throw std::invalid_argument("router: pattern registered twice: " + pattern);
  if (subtree) {
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const std::string& s) { return s.size() < pattern.size(); });
    subtrees_.insert(pos, std::move(pattern));
  }
}

Match Router::match(std::string_view path, std::string_view rawQuery) const {
  const std::string clean = cleanPath(path);
  // "/x" with only "/x/" registered: send the client to the subtree. Done on the cleaned
  // path so a request needing both answers takes one redirect.
  if (!routes_.contains(clean) && routes_.contains(clean + '/')) {
    return redirectTo(clean + '/', rawQuery);
  }
  if (clean != path) return redirectTo(clean, rawQuery);

  Match m;
  auto exact = routes_.find(clean);
  if (exact == routes_.end()) {
    auto sub = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const std::string& s) { return clean.starts_with(s); });
    if (sub == subtrees_.end()) {
      m.status = 404;
      return m;
    }
    exact = routes_.find(*sub);
  }
  m.kind = Match::Kind::handler;
  m.pattern = exact->first;
  m.handler = &exact->second;
  return m;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      // A rooted path cannot climb above the root.
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::string redirectLocation(std::string_view path, std::string_view rawQuery) {
  std::string loc = urls::encode(path, kPathChars);
  // "//host" and "/\host" are read by browsers as another site; keep the Location on ours.
  if (loc.size() >= 2 && loc[0] == '/' && (loc[1] == '/' || loc[1] == '\\')) {
    const std::size_t rest = loc.find_first_not_of("/\\");
    loc.erase(0, rest == std::string::npos ? loc.size() : rest);
  }
  if (loc.empty() || loc.front() != '/') loc.insert(0, 1, '/');
  if (!rawQuery.empty()) {
    loc += '?';
    appendQuery(loc, rawQuery);
  }
  return loc;
}

}  // namespace rovel::http
