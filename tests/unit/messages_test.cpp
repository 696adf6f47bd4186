/*
 * Covers the control-channel message layer in both directions. encode turns each server message
 * struct into JSON with sorted keys and base64 payloads. decodeClientMessage parses client text
 * into a variant of message structs, or nullopt for malformed or unknown input, and reads members
 * leniently, so wrong types fall back to defaults. decodeAs narrows that variant to one expected
 * kind, and responseId, p2pOfferJson and canonicalHeaderName are checked alongside.
 */
#include "control/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rovel::control {
namespace {

TEST(Messages, CanonicalHeaderNames) {
  // Letters other than the first and those after a hyphen are lowered, as X-FORWARDED-FOR shows,
  // and a leading hyphen makes the next letter capital.
  for (const auto& [in, out] : std::initializer_list<std::pair<std::string, std::string>>{
           {"content-type", "Content-Type"},
           {"X-FORWARDED-FOR", "X-Forwarded-For"},
           {"accept", "Accept"},
           {"x--y", "X--Y"},
           {"-a", "-A"},
           {"www-authenticate2", "Www-Authenticate2"},
           {"x-1a", "X-1a"},  // only a letter right after the hyphen is raised
           {"", ""},
       }) {
    EXPECT_EQ(canonicalHeaderName(in), out) << in;
  }
}

TEST(Messages, EncodeConnected) {
  ConnectedMsg free;
  free.tunnelCode = "AB12CD34";
  free.publicUrl = "https://example.org/AB12CD34";
  free.clientIp = "203.0.113.9:51234";
  free.expiresAt = "2024-05-01T10:00:00Z";
  free.authToken = "rov_tok";
  // Empty string members and a false subdomainOnly are left out, so only the fields this message
  // set appear next to the type.
  EXPECT_EQ(encode(free),
            R"({"auth_token":"rov_tok","client_ip":"203.0.113.9:51234",)"
            R"("expires_at":"2024-05-01T10:00:00Z","public_url":"https://example.org/AB12CD34",)"
            R"("tunnel_code":"AB12CD34","type":"connected"})");

  ConnectedMsg sub;
  sub.clientIp = "127.0.0.1:9";
  sub.publicUrl = "https://blog.t.example.org";
  sub.subdomainOnly = true;
  sub.subdomain = "blog";
  sub.subdomainUrl = "https://blog.t.example.org";
  // subdomain_only appears only when true, beside the subdomain fields.
  EXPECT_EQ(encode(sub), R"({"client_ip":"127.0.0.1:9","public_url":"https://blog.t.example.org",)"
                         R"("subdomain":"blog","subdomain_only":true,)"
                         R"("subdomain_url":"https://blog.t.example.org","type":"connected"})");

  EXPECT_EQ(encode(ConnectedMsg{.clientIp = "[::1]:7"}),
            R"({"client_ip":"[::1]:7","type":"connected"})");
}

TEST(Messages, EncodeRequestAndUpgrade) {
  RequestMsg req;
  req.id = "AB12CD34--5f3a";
  req.method = "POST";
  req.url = "/api/x?q=<1>&r=2";
  req.headers.try_emplace("X-Forwarded-For", "198.51.100.7");
  req.headers.try_emplace("Accept", "text/html");
  // try_emplace does not replace an existing key, so Accept keeps text/html.
  req.headers.try_emplace("Accept", "ignored: the first value stays");
  req.body = "hi!";
  req.routingMode = "relay";
  // The body "hi!" goes out as base64 aGkh, headers come out sorted by name, and the URL's <, >
  // and & are escaped.
  EXPECT_EQ(encode(req),
            R"({"body":"aGkh","headers":{"Accept":"text/html","X-Forwarded-For":"198.51.100.7"},)"
            R"("id":"AB12CD34--5f3a","method":"POST","routing_mode":"relay","type":"request",)"
            R"("url":"/api/x?q=\u003c1\u003e\u0026r=2"})");

  RequestMsg empty{.id = "AB12CD34-sd-1", .method = "GET", .url = "/", .routingMode = "subdomain"};
  // Unlike connected, request keeps body and headers even when they are empty.
  EXPECT_EQ(encode(empty), R"({"body":"","headers":{},"id":"AB12CD34-sd-1","method":"GET",)"
                           R"("routing_mode":"subdomain","type":"request","url":"/"})");

  WsUpgradeMsg up{.streamId = "0000abcd",
                  .method = "GET",
                  .url = "/chat",
                  .headers = {{"Sec-Websocket-Key", "k=="}, {"Upgrade", "websocket"}},
                  .host = "blog.t.example.org",
                  .routingMode = "subdomain"};
  EXPECT_EQ(encode(up), R"({"headers":{"Sec-Websocket-Key":"k==","Upgrade":"websocket"},)"
                        R"("host":"blog.t.example.org","method":"GET","routing_mode":"subdomain",)"
                        R"("stream_id":"0000abcd","type":"ws_upgrade","url":"/chat"})");
}

TEST(Messages, EncodeSmallServerMessages) {
  EXPECT_EQ(encode(PingMsg{}), R"({"type":"ping"})");
  // The two raw bytes 0x00 0xff go out base64 encoded, and msg_type stays a number.
  EXPECT_EQ(encode(WsDataMsg{"0000abcd", 2, std::string("\x00\xff", 2)}),
            R"({"data":"AP8=","msg_type":2,"stream_id":"0000abcd","type":"ws_data"})");
  EXPECT_EQ(encode(TcpOpenMsg{"0000abcd", 22}),
            R"({"local_port":22,"stream_id":"0000abcd","type":"tcp_open"})");
  EXPECT_EQ(encode(TcpCloseMsg{"0000abcd"}), R"({"stream_id":"0000abcd","type":"tcp_close"})");
  EXPECT_EQ(encode(TcpErrorMsg{"port 22 not available and no range ports free"}),
            R"({"message":"port 22 not available and no range ports free","type":"tcp_error"})");
  EXPECT_EQ(encode(SubdomainErrorMsg{"use \"--key\""}),
            R"({"message":"use \"--key\"","type":"subdomain_error"})");
}

TEST(Messages, EncodeTcpRegistered) {
  // Each service lists local port, public port, name and routing in that order, which is why 5432
  // pairs with public port 7003.
  TcpRegisteredMsg m{{{22, 22, "ssh", "subdomain"}, {5432, 7003, "port-5432", "range"}},
                     "blog.t.example.org"};
  EXPECT_EQ(encode(m),
            R"({"services":[{"local_port":22,"name":"ssh","public_port":22,"routing":"subdomain"},)"
            R"({"local_port":5432,"name":"port-5432","public_port":7003,"routing":"range"}],)"
            R"("subdomain_host":"blog.t.example.org","type":"tcp_registered"})");
  // An empty service list encodes as null rather than [], while the empty subdomain_host is still
  // written.
  EXPECT_EQ(encode(TcpRegisteredMsg{{}, ""}),
            R"({"services":null,"subdomain_host":"","type":"tcp_registered"})");
}

TEST(Messages, IgnoresMalformedAndUnknownMessages) {
  // Rejected texts are not JSON objects, or have a type that is missing, not a string, wrong in
  // case, or sent only by the server. A client_info is also rejected when local_port is absent, a
  // string or outside int64.
  for (const char* text :
       {"", "not json", "[1,2]", "\"pong\"", "{}", R"({"type":5})", R"({"type":null})",
        R"({"type":"PONG"})", R"({"type":"ping"})", R"({"type":"request"})",
        R"({"type":"client_info"})", R"({"type":"client_info","local_port":"8080"})",
        R"({"type":"client_info","local_port":1e300})"}) {
    EXPECT_EQ(decodeClientMessage(text), std::nullopt) << text;
  }
}

template <class T>
T decodeAs(std::string_view text) {
  auto m = decodeClientMessage(text);
  EXPECT_TRUE(m) << text;
  if (!m || !std::holds_alternative<T>(*m)) {
    ADD_FAILURE() << "wrong message kind for " << text;
    return T{};
  }
  return std::get<T>(std::move(*m));
}

TEST(Messages, DecodeResponseStatusAndHeaders) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> statusCode;
    std::int64_t status;
  };
  // statusCode is set only from a number that fits int64, truncated toward zero. status() falls
  // back to 200 when it is unset and passes any set value, even -1, unchanged.
  const Case cases[] = {
      {R"({"type":"response","id":"A-1"})", std::nullopt, 200},
      {R"({"type":"response","id":"A-1","status_code":"404"})", std::nullopt, 200},
      {R"({"type":"response","id":"A-1","status_code":null})", std::nullopt, 200},
      {R"({"type":"response","id":"A-1","status_code":201.9})", 201, 201},
      {R"({"type":"response","id":"A-1","status_code":-1.5})", -1, -1},
      {R"({"type":"response","id":"A-1","status_code":1e300})", std::nullopt, 200},
  };
  for (const auto& c : cases) {
    const auto m = decodeAs<ResponseMsg>(c.text);
    EXPECT_EQ(m.id, "A-1");
    EXPECT_EQ(m.statusCode, c.statusCode) << c.text;
    EXPECT_EQ(m.status(), c.status) << c.text;
  }

  const auto m = decodeAs<ResponseMsg>(
      R"({"type":"response","id":"A-1","body":"aGk=","headers":{"content-type":"text/html",)"
      R"("X-N":1000000,"X-F":2.5,"X-B":true,"X-L":["a",1,[2]],"X-Null":null,"X-O":{"b":1,"a":"x"}}})");
  EXPECT_EQ(m.bodyB64, "aGk=");
  // Headers keep the sent order and names, and isText marks string values. The rest become text:
  // numbers in the appendNumberText form, arrays bracketed with spaces, null as <nil>, and objects
  // as map[...] with keys sorted.
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"content-type", "text/html", true},
      {"X-N", "1e+06", false},
      {"X-F", "2.5", false},
      {"X-B", "true", false},
      {"X-L", "[a 1 [2]]", false},
      {"X-Null", "<nil>", false},
      {"X-O", "map[a:x b:1]", false}};
  ASSERT_EQ(m.headers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(m.headers[i].name, std::get<0>(expected[i]));
    EXPECT_EQ(m.headers[i].value, std::get<1>(expected[i]));
    EXPECT_EQ(m.headers[i].isText, std::get<2>(expected[i]));
  }

  // Wrong-typed members read as absent.
  const auto odd =
      decodeAs<ResponseMsg>(R"({"type":"response","id":7,"headers":["x"],"body":false})");
  EXPECT_EQ(odd.id, "");
  EXPECT_TRUE(odd.headers.empty());
  EXPECT_EQ(odd.bodyB64, "");
}

TEST(Messages, DecodeStreamedResponseAndRouting) {
  const auto start = decodeAs<ResponseStartMsg>(
      R"({"type":"response_start","id":"A-2","status_code":206,"headers":{"A":"b"}})");
  EXPECT_EQ(start.status(), 206);
  ASSERT_EQ(start.headers.size(), 1u);
  EXPECT_EQ(decodeAs<ResponseChunkMsg>(R"({"type":"response_chunk","id":"A-2","chunk_b64":"eA=="})")
                .chunkB64,
            "eA==");

  // responseId gives the id for all four response kinds, and an empty one when id is missing. It
  // gives nullopt for any other kind, as the pong below shows.
  for (const auto& [text, id] : std::initializer_list<std::pair<const char*, const char*>>{
           {R"({"type":"response","id":"A-1"})", "A-1"},
           {R"({"type":"response_start","id":"A-2"})", "A-2"},
           {R"({"type":"response_chunk","id":"A-3"})", "A-3"},
           {R"({"type":"response_end","id":"A-4"})", "A-4"},
           {R"({"type":"response_end"})", ""},
       }) {
    const auto m = decodeClientMessage(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(responseId(*m), std::optional<std::string_view>(id)) << text;
  }
  EXPECT_EQ(responseId(*decodeClientMessage(R"({"type":"pong","id":"A-1"})")), std::nullopt);
}

TEST(Messages, DecodeStreamMessages) {
  EXPECT_EQ(decodeAs<TcpOpenedMsg>(R"({"type":"tcp_opened","stream_id":"0000abcd"})").streamId,
            "0000abcd");
  EXPECT_EQ(decodeAs<TcpCloseMsg>(R"({"type":"tcp_close","stream_id":"0000abcd"})").streamId,
            "0000abcd");

  struct Case {
    const char* text;
    std::int64_t msgType;
    std::string data;
  };
  // msg_type truncates like other integers and is 0 when missing or a string. data is base64
  // decoded, the trailing !! does not show up in the result, and non-string data gives "".
  const Case cases[] = {
      {R"({"type":"ws_data","stream_id":"s","msg_type":1,"data":"aGk="})", 1, "hi"},
      {R"({"type":"ws_data","stream_id":"s","msg_type":2.7,"data":"Zm9vYmFy!!"})", 2, "foobar"},
      {R"({"type":"ws_data","stream_id":"s","data":"aGk="})", 0, "hi"},
      {R"({"type":"ws_data","stream_id":"s","msg_type":"1","data":5})", 0, ""},
  };
  for (const auto& c : cases) {
    const auto m = decodeAs<WsDataMsg>(c.text);
    EXPECT_EQ(m.streamId, "s");
    EXPECT_EQ(m.msgType, c.msgType) << c.text;
    EXPECT_EQ(m.data, c.data) << c.text;
  }
}

TEST(Messages, DecodeClientInfo) {
  struct Case {
    const char* text;
    std::int64_t port;
    std::string host;
  };
  // local_host falls back to localhost when missing, empty or not a string. local_port is
  // truncated but not range checked, so -1 decodes here.
  const Case cases[] = {
      {R"({"type":"client_info","local_port":3000})", 3000, "localhost"},
      {R"({"type":"client_info","local_port":3000.9,"local_host":""})", 3000, "localhost"},
      {R"({"type":"client_info","local_port":8080,"local_host":"10.0.0.2"})", 8080, "10.0.0.2"},
      {R"({"type":"client_info","local_port":-1,"local_host":7})", -1, "localhost"},
  };
  for (const auto& c : cases) {
    const auto m = decodeAs<ClientInfoMsg>(c.text);
    EXPECT_EQ(m.localPort, c.port) << c.text;
    EXPECT_EQ(m.localHost, c.host) << c.text;
  }
}

TEST(Messages, DecodeP2PInfoKeepsOffersAsSent) {
  const auto m = decodeAs<P2PInfoMsg>(
      R"({"type":"p2p_info","mode":"direct","public_url":"  http://x.example  ",)"
      R"("urls":[{"url":"https://a.example:8443","type":"stun","prio":1.0,"extra":{"z":1,"<":2}},)"
      R"("junk",{"url":""},{"url":"https://b.example"},{"type":"no-url"}]})");
  EXPECT_EQ(m.mode, "direct");
  // public_url is trimmed of surrounding spaces, and urlCount counts every entry, strings
  // included.
  EXPECT_EQ(m.publicUrl, "http://x.example");
  EXPECT_EQ(m.urlCount, 5u);
  // firstUrl comes only from the first entry, while offeredUrls collects the non-empty url strings
  // of object entries.
  EXPECT_EQ(m.firstUrl, "https://a.example:8443");
  EXPECT_EQ(m.offeredUrls,
            (std::vector<std::string>{"https://a.example:8443", "https://b.example"}));
  // p2pOfferJson keeps only mode and the urls array, with every entry as sent. The entries are
  // rewritten canonically: keys sorted, '<' escaped, 1.0 printed as 1.
  EXPECT_EQ(p2pOfferJson(m),
            R"({"mode":"direct","urls":[{"extra":{"\u003c":2,"z":1},"prio":1,"type":"stun",)"
            R"("url":"https://a.example:8443"},"junk",{"url":""},{"url":"https://b.example"},)"
            R"({"type":"no-url"}]})");

  // When urls is not an array the count is 0 and the offer holds an empty list; a non-string
  // public_url reads as "".
  const auto legacy = decodeAs<P2PInfoMsg>(R"({"type":"p2p_info","urls":"x","public_url":5})");
  EXPECT_EQ(legacy.urlCount, 0u);
  EXPECT_EQ(legacy.publicUrl, "");
  EXPECT_EQ(p2pOfferJson(legacy), R"({"mode":"","urls":[]})");
  // legacyP2POfferJson wraps one URL as a single upnp offer.
  EXPECT_EQ(legacyP2POfferJson("http://203.0.113.5:8080"),
            R"({"mode":"upnp","urls":[{"type":"upnp","url":"http://203.0.113.5:8080"}]})");

  const auto firstNotObject =
      decodeAs<P2PInfoMsg>(R"({"type":"p2p_info","urls":["s",{"url":"https://c.example"}]})");
  // A first entry that is not an object leaves firstUrl empty instead of moving to the next entry.
  EXPECT_EQ(firstNotObject.firstUrl, "");
  EXPECT_EQ(firstNotObject.offeredUrls, std::vector<std::string>{"https://c.example"});
}

TEST(Messages, DecodeTcpRegisterAndSubdomainRegister) {
  const auto m = decodeAs<TcpRegisterMsg>(
      R"({"type":"tcp_register","services":[{"local_port":22,"name":"ssh"},7,)"
      R"({"local_port":"80"},{"local_port":5432.5,"name":null}]})");
  // Non-object entries such as 7 are dropped. Objects with bad members stay, with defaults: a
  // string port reads as 0, 5432.5 as 5432, and a null name as "".
  ASSERT_EQ(m.services.size(), 3u);
  EXPECT_EQ(m.services[0].localPort, 22);
  EXPECT_EQ(m.services[0].name, "ssh");
  EXPECT_EQ(m.services[1].localPort, 0);
  EXPECT_EQ(m.services[2].localPort, 5432);
  EXPECT_EQ(m.services[2].name, "");
  // A services member that is an object rather than an array yields no services.
  EXPECT_TRUE(
      decodeAs<TcpRegisterMsg>(R"({"type":"tcp_register","services":{}})").services.empty());
  decodeAs<SubdomainRegisterMsg>(R"({"type":"subdomain_register","subdomain":"x"})");
  decodeAs<PongMsg>(R"({"type":"pong"})");
}

}  // namespace
}  // namespace rovel::control
