/*
 * Tests the client side of the WebSocket opening handshake and two control-channel helpers.
 * makeKey and acceptFor produce the nonce and the accept value expected for it. buildRequest
 * writes the upgrade request, and parseResponseHead turns a response head into status, reason and
 * headers. checkUpgrade decides from that head whether the upgrade succeeded and whether deflate
 * was agreed. controlTarget builds the control request target, and isPingMessage recognises
 * heartbeat JSON.
 */
#include "client/ws_handshake.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "client/tunnel_client.hpp"
#include "util/base64.hpp"

namespace rovel::client {
namespace {

using namespace std::string_literals;

TEST(WsHandshake, KeysAndAcceptValues) {
  // The protocol's own example pair.
  EXPECT_EQ(ws::acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Each key is 24 base64 characters that decode to 16 bytes. Eight calls giving eight distinct
  // keys shows the key changes per call.
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    const std::string key = ws::makeKey();
    EXPECT_EQ(key.size(), 24u);
    const auto raw = base64::decode(key);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 16u);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 8u);
}

TEST(WsHandshake, RequestCarriesEverythingAServerChecks) {
  // The expected text fixes the header order. The request line and Host come first, then the
  // upgrade headers, then the deflate offer only when offerDeflate is set. extraHeaders follow,
  // and a blank line ends the head.
  const std::string request = ws::buildRequest({.host = "127.0.0.1:8080",
                                                .target = "/ws?key=k",
                                                .key = "dGhlIHNhbXBsZSBub25jZQ==",
                                                .extraHeaders = {{"X-Forwarded-For", "1.2.3.4"}},
                                                .offerDeflate = true});
  EXPECT_EQ(request,
            "GET /ws?key=k HTTP/1.1\r\n"
            "Host: 127.0.0.1:8080\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
            "X-Forwarded-For: 1.2.3.4\r\n"
            "\r\n");
  const std::string plain = ws::buildRequest({.host = "h:1", .target = "/", .key = "k"});
  EXPECT_EQ(plain.find("Sec-WebSocket-Extensions"), std::string::npos);
}

TEST(WsHandshake, ParsesAnswerHeads) {
  // Header lookup ignores case, and values are trimmed of surrounding spaces. A header with an
  // empty value still counts as present.
  auto refusal = ws::parseResponseHead(
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "content-length:  15 \r\nX-Empty:\r\n");
  ASSERT_TRUE(refusal.ok()) << refusal.error().message;
  EXPECT_EQ(refusal->status, 403);
  EXPECT_EQ(refusal->reason, "Forbidden");
  EXPECT_EQ(refusal->headers.get("CONTENT-LENGTH"), "15");
  EXPECT_EQ(refusal->headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(refusal->headers.has("x-empty"));

  // Bare LF line ends and HTTP/1.0 are accepted, and a status line without a reason phrase gives
  // an empty reason.
  auto bareLf = ws::parseResponseHead("HTTP/1.0 500\nA: b");
  ASSERT_TRUE(bareLf.ok()) << bareLf.error().message;
  EXPECT_EQ(bareLf->status, 500);
  EXPECT_EQ(bareLf->reason, "");
  EXPECT_EQ(bareLf->headers.get("a"), "b");

  // Rejected inputs: an empty head, any version other than HTTP/1.x, a status that is not exactly
  // three digits, a line without a colon, a space in a header name, and a folded continuation
  // line.
  for (const char* bad : {"", "HTTP/2 200 OK", "HTTP/1.1 20x OK", "HTTP/1.1 2000 OK",
                          "HTTP/1.1 -10 OK", "ICY 200 OK", "HTTP/1.1 200 OK\r\nno colon",
                          "HTTP/1.1 200 OK\r\nbad name: v", "HTTP/1.1 200 OK\r\n folded"}) {
    EXPECT_FALSE(ws::parseResponseHead(bad).ok()) << bad;
  }
}

// checkUpgrade needs status 101, an Upgrade header naming websocket, and a Connection token list
// holding upgrade, all in any case. It also needs an accept value that matches the key. It returns
// whether permessage-deflate was agreed, which is only allowed when offered, and it refuses
// unknown extensions and any subprotocol, since none was requested.
TEST(WsHandshake, ChecksTheUpgradeAnswer) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool offeredDeflate;
    bool ok;
    bool deflate;
  };
  const Case cases[] = {
      {"plain", upgrade + "Connection: Upgrade\r\n" + accept, false, true, false},
      {"token list, any case",
       "HTTP/1.1 101 x\r\nUPGRADE: WebSocket\r\nconnection: keep-alive, upgrade\r\n" + accept,
       false, true, false},
      {"deflate accepted",
       upgrade + "Connection: Upgrade\r\n" + accept +
           "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n",
       true, true, true},
      {"deflate offered, not taken", upgrade + "Connection: Upgrade\r\n" + accept, true, true,
       false},
      {"deflate not offered",
       upgrade + "Connection: Upgrade\r\n" + accept +
           "Sec-WebSocket-Extensions: permessage-deflate\r\n",
       false, false, false},
      {"unknown extension",
       upgrade + "Connection: Upgrade\r\n" + accept + "Sec-WebSocket-Extensions: x-other\r\n", true,
       false, false},
      {"subprotocol not asked for",
       upgrade + "Connection: Upgrade\r\n" + accept + "Sec-WebSocket-Protocol: chat\r\n", false,
       false, false},
      {"wrong accept",
       upgrade + "Connection: Upgrade\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n",
       false, false, false},
      {"no accept", upgrade + "Connection: Upgrade\r\n", false, false, false},
      {"no Upgrade header", "HTTP/1.1 101 x\r\nConnection: Upgrade\r\n" + accept, false, false,
       false},
      {"no Connection header", upgrade + accept, false, false, false},
      {"not 101", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept,
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = ws::parseResponseHead(c.head);
    // Every head here parses; the cases differ only in what checkUpgrade decides.
    ASSERT_TRUE(head.ok()) << head.error().message;
    auto checked = ws::checkUpgrade(*head, key, c.offeredDeflate);
    ASSERT_EQ(checked.ok(), c.ok) << (checked.ok() ? "" : checked.error().message);
    if (c.ok) {
      EXPECT_EQ(*checked, c.deflate);
    }
  }
}

// A parameter with an empty value is left out. Values are percent-encoded except letters, digits
// and "-._~", so '+', '/' and '%' are escaped, and each UTF-8 byte is escaped on its own.
TEST(ControlTarget, EncodesAndOmitsParameters) {
  EXPECT_EQ(controlTarget("k1", "c1"), "/ws?key=k1&client_id=c1");
  EXPECT_EQ(controlTarget("", "c1"), "/ws?client_id=c1");
  EXPECT_EQ(controlTarget("k1", ""), "/ws?key=k1");
  EXPECT_EQ(controlTarget("", ""), "/ws");
  EXPECT_EQ(controlTarget("a b&c=d+/%", "é~-._"),
            "/ws?key=a%20b%26c%3Dd%2B%2F%25&client_id=%C3%A9~-._");
}

// A ping needs a JSON object whose type field is the string "ping", with any spacing or extra
// fields. A quoted string, bare text or an array value do not count. A message padded past a size
// limit is refused even when its type matches.
TEST(ControlTarget, RecognisesHeartbeatMessages) {
  EXPECT_TRUE(isPingMessage(R"({"type":"ping"})"));
  EXPECT_TRUE(isPingMessage(R"( {"ts": 1, "type" : "ping"} )"));
  EXPECT_FALSE(isPingMessage(R"({"type":"pong"})"));
  EXPECT_FALSE(isPingMessage(R"({"type":["ping"]})"));
  EXPECT_FALSE(isPingMessage(R"("ping")"));
  EXPECT_FALSE(isPingMessage("ping"));
  EXPECT_FALSE(isPingMessage(R"({"type":"ping","pad":")" + std::string(300, 'x') + "\"}"));
}

}  // namespace
}  // namespace rovel::client
