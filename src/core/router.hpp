#pragma once
// The public port's route table: host-less patterns matched like Go's ServeMux (up to 1.21).
// Lookup is pure, so the caller decides how to answer a redirect or a miss.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_server.hpp"

namespace rovel::http {

struct Match {
  enum class Kind { handler, redirect, not_found };
  Kind kind = Kind::not_found;
  // For Kind::handler: the route's pattern and its handler, which lives as long as the
  // Router and stays put while routes are added.
  std::string pattern;
  const Handler* handler = nullptr;
  // For Kind::redirect: 301 and a Location safe to send as it is.
  int status = 0;
  std::string location;
};

class Router {
 public:
  // A pattern starting with '/' and ending in '/' serves its whole subtree, any other only
  // itself. Registering an empty or relative pattern, an empty handler or a pattern twice
  // is a programming error and throws std::invalid_argument.
  void handle(std::string pattern, Handler handler);

  // `path` is the percent-decoded request path, `rawQuery` the query as sent (without '?').
  Match match(std::string_view path, std::string_view rawQuery) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  // Subtree patterns, longest first.
  std::vector<std::string> subtrees_;
};

// Go's cleanPath: path.Clean on the path made rooted, keeping a trailing slash; "" is "/".
std::string cleanPath(std::string_view path);

// A same-site Location for a decoded path and a raw query: the path percent-encoded, the
// query's unsafe bytes encoded, and never a start that a browser reads as another host.
std::string redirectLocation(std::string_view path, std::string_view rawQuery);

}  // namespace rovel::http
