/*
 * Builds the client's WebSocket upgrade request and checks the server's answer, with no I/O.
 * makeKey produces the Sec-WebSocket-Key, and buildRequest writes it into the request.
 * parseResponseHead turns the answer's head into a status and headers. checkUpgrade compares that
 * head with the key that was sent, using acceptFor to compute the expected Sec-WebSocket-Accept.
 */
#include "client/ws_handshake.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "util/ascii.hpp"
#include "util/base64.hpp"

namespace rovel::client::ws {
namespace {

// The fixed GUID that RFC 6455 appends to the key before hashing.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Splits off the next line; accepts a bare LF as well as CRLF.
std::string_view nextLine(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  // Only one trailing CR is removed, so CRLF and bare LF give the same line.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // This also rejects space and tab, so a name followed by whitespace before its colon counts as
    // malformed.
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string makeKey() {
  std::array<unsigned char, 16> raw{};
  // RAND_bytes returns 1 on success; any other value means no key could be made, and this is
  // reported as an exception rather than a Result.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("reading the random source failed");
  }
  return base64::encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string acceptFor(std::string_view key) {
  std::string input(key);
  input.append(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The accept value is the base64 of the SHA-1 of key + GUID. The 20-byte digest encodes to 28
  // characters.
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 failed");
  }
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string buildRequest(const UpgradeRequest& r) {
  std::string out;
  out.reserve(256);
  out.append("GET ").append(r.target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(r.host).append("\r\n");
  out.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
  out.append("Sec-WebSocket-Key: ").append(r.key).append("\r\n");
  out.append("Sec-WebSocket-Version: 13\r\n");
  // The extension offer sits before the caller's headers, and extraHeaders are written as given
  // with no checks on names or values.
  if (r.offerDeflate) {
    out.append("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n");
  }
  for (const auto& [name, value] : r.extraHeaders) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

Result<ResponseHead> parseResponseHead(std::string_view head) {
  std::string_view rest = head;
  const std::string_view status = nextLine(rest);
  // "HTTP/1.x NNN reason"; the reason may be empty and the space before it missing.
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ' ||
      (status.size() > 12 && status[12] != ' ')) {
    return makeError("malformed status line: " + std::string(status.substr(0, 80)));
  }
  ResponseHead out;
  const char* digits = status.data() + 9;
  const auto [end, ec] = std::from_chars(digits, digits + 3, out.status);
  // from_chars reads exactly three digits, so status ranges from 100 to 999; a sign or a non-digit
  // fails.
  if (ec != std::errc{} || end != digits + 3 || out.status < 100) {
    return makeError("malformed status code: " + std::string(status.substr(0, 80)));
  }
  // Example: "HTTP/1.1 101 Switching Protocols" gives reason "Switching Protocols". A line of 12
  // or 13 characters leaves the reason empty.
  if (status.size() > 13) out.reason = std::string(status.substr(13));
  while (!rest.empty()) {
    const std::string_view line = nextLine(rest);
    // The first empty line ends the head; any lines after it are ignored.
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !validHeaderName(line.substr(0, colon))) {
      return makeError("malformed header line: " + std::string(line.substr(0, 80)));
    }
    out.headers.add(std::string(line.substr(0, colon)),
                    std::string(trimBlanks(line.substr(colon + 1))));
  }
  return out;
}

bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    // Each comma-separated item is trimmed before the comparison, so "keep-alive, Upgrade" matches
    // "upgrade". An empty value returns false.
    if (http::iequals(trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

Result<bool> checkUpgrade(const ResponseHead& head, std::string_view key, bool offeredDeflate) {
  if (head.status != 101) return makeError("status " + std::to_string(head.status));
  if (!http::iequals(trimBlanks(head.headers.get("Upgrade")), "websocket")) {
    return makeError("missing Upgrade: websocket");
  }
  if (!hasToken(head.headers.get("Connection"), "upgrade")) {
    return makeError("missing Connection: upgrade");
  }
  // This is an exact, case-sensitive string comparison, because the accept value is base64.
  if (head.headers.get("Sec-WebSocket-Accept") != acceptFor(key)) {
    return makeError("wrong Sec-WebSocket-Accept");
  }
  bool deflate = false;
  // Every Sec-WebSocket-Extensions header is scanned, and each comma-separated entry in it. Only
  // the name before the first ';' is checked; parameters are ignored.
  for (std::string_view value : head.headers.values("Sec-WebSocket-Extensions")) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const std::string_view ext = value.substr(0, comma);
      const std::string_view name = trimBlanks(ext.substr(0, ext.find(';')));
      if (!name.empty()) {
        // A single entry that is not permessage-deflate, or permessage-deflate when it was not
        // offered, fails the whole upgrade.
        if (!offeredDeflate || !http::iequals(name, "permessage-deflate")) {
          return makeError("extension not offered: " + std::string(name));
        }
        deflate = true;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  // No subprotocol is ever requested, so a non-empty Sec-WebSocket-Protocol fails the upgrade.
  if (!head.headers.get("Sec-WebSocket-Protocol").empty()) {
    return makeError("subprotocol not offered");
  }
  return deflate;
}

}  // namespace rovel::client::ws
