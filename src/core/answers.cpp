/*
 * Builds the shared HTTP answers. Each function fills one Response with status, headers and body,
 * hands it to the Exchange and discards the respond result. writeError goes through writeJSON, and
 * writeHomePage uses freeTunnelCookie for its clearing header.
 */
#include "core/answers.hpp"

#include <boost/json/object.hpp>

#include "util/json.hpp"

namespace rovel::http {

namespace asio = boost::asio;

asio::awaitable<void> writeJSON(Exchange& w, int status, const boost::json::value& v) {
  Response res;
  res.status = status;
  res.headers.add("Content-Type", "application/json");
  json::appendValue(res.body, v);
  res.body += '\n';
  (void)co_await w.respond(std::move(res));
}

asio::awaitable<void> writeError(Exchange& w, int status, std::string_view error,
                                 std::string_view message) {
  boost::json::object o;
  o["error"] = error;
  // An empty message leaves the member out rather than sending empty text.
  if (!message.empty()) o["message"] = message;
  co_await writeJSON(w, status, o);
}

asio::awaitable<void> redirect(Exchange& w, std::string location, int status, Headers extra) {
  Response res;
  res.status = status;
  res.headers = std::move(extra);
  const auto& method = w.request().method;
  // Other methods get only the Location header and an empty body.
  if (method == "GET" || method == "HEAD") {
    res.headers.add("Content-Type", "text/html; charset=utf-8");
    // The Location is URL-safe but may hold '&': escape it for the HTML note.
    std::string href;
    // Only the four characters that could break the quoted attribute are escaped, so "/a?x=1&y=2"
    // becomes "/a?x=1&amp;y=2".
    for (char c : location) {
      if (c == '&') {
        href += "&amp;";
      } else if (c == '"') {
        href += "&#34;";
      } else if (c == '<') {
        href += "&lt;";
      } else if (c == '>') {
        href += "&gt;";
      } else {
        href += c;
      }
    }
    // Only 301 reads Moved Permanently; every other status, such as 302 or 307, reads Found.
    res.body =
        "<a href=\"" + href + "\">" + (status == 301 ? "Moved Permanently" : "Found") + "</a>.\n\n";
  }
  // The header keeps the unescaped location.
  res.headers.add("Location", std::move(location));
  (void)co_await w.respond(std::move(res));
}

asio::awaitable<void> writeHomePage(Exchange& w, std::string_view html, bool clearFreeTunnelCookie,
                                    Headers extra) {
  Response res;
  res.headers = std::move(extra);
  res.headers.add("Content-Type", "text/html; charset=utf-8");
  res.headers.add("Cache-Control", "no-cache, must-revalidate");
  if (clearFreeTunnelCookie) res.headers.add("Set-Cookie", freeTunnelCookie(""));
  res.body = std::string(html);
  (void)co_await w.respond(std::move(res));
}

std::string freeTunnelCookie(std::string_view code) {
  std::string c(kFreeTunnelCookie);
  c += '=';
  c += code;
  // Max-Age=0 tells the browser to drop the cookie; with a code the cookie lasts 86400 seconds,
  // one day.
  c += code.empty() ? "; Path=/; Max-Age=0" : "; Path=/; Max-Age=86400";
  c += "; HttpOnly; Secure; SameSite=Lax";
  return c;
}

}  // namespace rovel::http
