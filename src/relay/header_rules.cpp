/*
 * Filters headers in both directions. forwardedHeaders builds the map sent to the client, keeping
 * the first value for each canonical name and stripping the server's cookies from the first Cookie
 * header. wholeAnswerHeaders and streamAnswerHeaders shape the client's answer headers and end by
 * setting Content-Type, which defaults to application/octet-stream. Both answer paths share safe
 * and setsServerCookie.
 */
#include "relay/header_rules.hpp"

#include <cctype>
#include <utility>

#include "core/answers.hpp"
#include "core/cookies.hpp"
#include "core/patterns.hpp"
#include "util/ascii.hpp"

namespace rovel::relay {
namespace {

using control::ResponseHeader;

// A tunnel must not plant or overwrite the server's own session cookies on its visitors.
bool setsServerCookie(std::string_view lowerName, std::string_view value) {
  if (lowerName != "set-cookie") return false;
  // Only the cookie's name decides, so a Set-Cookie carrying either server cookie's name is
  // dropped whatever its attributes.
  auto name = http::setCookieName(value);
  return name == http::kAdminCookie || name == http::kFreeTunnelCookie;
}

bool safe(const ResponseHeader& h) {
  // Failing either check drops the header silently, with nothing logged or reported.
  return http::isToken(h.name) && http::isSafeHeaderValue(h.value);
}

}  // namespace

control::HeaderMap forwardedHeaders(const http::Headers& visitor) {
  control::HeaderMap out;
  bool cookieSeen = false;
  for (const auto& h : visitor) {
    if (isHopByHopHeader(h.name)) continue;
    auto name = control::canonicalHeaderName(h.name);
    // Two visitor spellings that canonicalize to the same name keep only the first value.
    if (out.contains(name)) continue;
    if (name == "Cookie") {
      // A second Cookie header is skipped even when stripping emptied the first one and it was
      // never added; out.contains alone would miss that case.
      if (std::exchange(cookieSeen, true)) continue;
      // Any tunnel operator would otherwise receive the visitor's sessions with this server.
      auto kept = http::stripCookies(h.value, {http::kAdminCookie, http::kFreeTunnelCookie});
      // A Cookie holding only server cookies leaves nothing, so the header is omitted rather than
      // sent empty.
      if (!kept.empty()) out.emplace(std::move(name), std::move(kept));
      continue;
    }
    out.emplace(std::move(name), h.value);
  }
  return out;
}

AnswerHeaders wholeAnswerHeaders(const std::vector<ResponseHeader>& sent) {
  AnswerHeaders out;
  out.contentType = "application/octet-stream";
  for (const auto& h : sent) {
    if (!safe(h)) continue;
    const std::string name = asciiLower(h.name);
    if (name == "content-type") {
      // A non-text value replaces the octet-stream default with an empty type; the default is not
      // restored.
      out.contentType = h.isText ? h.value : std::string();
      if (asciiLower(out.contentType).find("charset=") != std::string::npos) {
        // Cuts at the first ';' and so drops every parameter, not just charset: "text/html;
        // charset=utf-8; x=1" becomes "text/html". A type with parameters but no charset is kept
        // whole.
        out.contentType = std::string(
            trimSpace(std::string_view(out.contentType).substr(0, out.contentType.find(';'))));
      }
    } else if (name == "transfer-encoding" || name == "connection" || name == "keep-alive" ||
               name == "content-length") {
      continue;
    } else if (h.isText && !setsServerCookie(name, h.value)) {
      out.headers.set(control::canonicalHeaderName(h.name), h.value);
    }
  }
  out.headers.set("Content-Type", out.contentType);
  return out;
}

AnswerHeaders streamAnswerHeaders(const std::vector<ResponseHeader>& sent) {
  AnswerHeaders out;
  out.contentType = "application/octet-stream";
  for (const auto& h : sent) {
    if (!safe(h)) continue;
    const std::string name = asciiLower(h.name);
    // Unlike the whole path, this drops Content-Encoding and lets non-text values through.
    if (name == "content-length" || name == "content-encoding" || name == "transfer-encoding") {
      continue;
    }
    if (name == "content-type") {
      out.contentType = h.isText ? h.value : std::string();
      continue;  // written once below
    }
    if (setsServerCookie(name, h.value)) continue;
    out.headers.set(control::canonicalHeaderName(h.name), h.value);
  }
  out.headers.set("Content-Type", out.contentType);
  return out;
}

}  // namespace rovel::relay
