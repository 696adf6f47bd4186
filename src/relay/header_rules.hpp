#pragma once
// Which headers cross a tunnel, and in what form. Towards the client: the visitor's headers,
// first value of each name, without hop-by-hop headers and without the server's own
// cookies. Towards the visitor: the client's answer headers; a whole
// answer keeps text values only and loses the charset of its type; a streamed one writes
// every value as text. Neither lets a header through that could split the answer (a name
// that is not a token, a value with CR, LF or NUL) or that sets the server's own cookies.
#include <string>
#include <string_view>
#include <vector>

#include "control/messages.hpp"
#include "core/http_types.hpp"

namespace rovel::relay {

control::HeaderMap forwardedHeaders(const http::Headers& visitor);

struct AnswerHeaders {
  http::Headers headers;  // Content-Type included
  std::string contentType;
};

AnswerHeaders wholeAnswerHeaders(const std::vector<control::ResponseHeader>& sent);
AnswerHeaders streamAnswerHeaders(const std::vector<control::ResponseHeader>& sent);

// Whether the free-tunnel banner follows an answer of this type.
inline bool wantsBanner(bool isFreeTunnel, std::string_view contentType) {
  return isFreeTunnel && contentType.find("text/html") != std::string_view::npos;
}

}  // namespace rovel::relay
