#pragma once
// The client side of the WebSocket opening handshake (RFC 6455 section 4) without I/O:
// the upgrade request, the HTTP answer's head, and the checks a 101 answer must pass.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_types.hpp"
#include "util/result.hpp"

namespace rovel::client::ws {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A fresh Sec-WebSocket-Key: 16 random bytes, base64.
std::string makeKey();
// The Sec-WebSocket-Accept value a server must answer for `key`.
std::string acceptFor(std::string_view key);

struct UpgradeRequest {
  std::string host;  // the Host header, "host:port"
  std::string target = "/";
  std::string key;
  HeaderList extraHeaders{};
  bool offerDeflate = false;
};
std::string buildRequest(const UpgradeRequest& r);

struct ResponseHead {
  int status = 0;
  std::string reason{};
  http::Headers headers{};  // in arrival order; get() compares names case-insensitively
};

// Parses a status line and header lines, the head up to (not including) the empty line.
// Fails on a malformed status line or header line.
Result<ResponseHead> parseResponseHead(std::string_view head);

// Checks a 101 answer against the request. The value says whether permessage-deflate
// was accepted; an extension that was not offered fails the upgrade.
Result<bool> checkUpgrade(const ResponseHead& head, std::string_view key, bool offeredDeflate);

// Whether a comma-separated header value holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token);

}  // namespace rovel::client::ws
