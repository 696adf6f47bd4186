// A visitor's request carried through a tunnel and the client's answer written back, whole
// or streamed, with the banner, the counters and every way the client can fail to answer.
#include <gtest/gtest.h>

#include <regex>

#include "support/relay_fixture.hpp"

namespace rovel::test {
namespace {

namespace json = boost::json;

// Parses an answer body as JSON and takes its top-level object; as_object throws when the body is
// not an object, which fails the calling test.
json::object parse(const std::string& body) {
  return json::parse(body).as_object();
}

// The JSON error answer, exactly as written.
std::string errorBody(const std::string& error, const std::string& message) {
  // The fields are pasted in without escaping, so callers pass only text without quotes or
  // backslashes. The trailing newline is part of the server's body, so comparisons against this
  // are exact byte for byte.
  return "{\"error\":\"" + error + "\",\"message\":\"" + message + "\"}\n";
}

TEST_F(RelayTest, RequestCarriesMethodUrlFirstHeaderValuesAndBody) {
  startServer();
  auto t = connectFree("relay-members-01");
  auto v = visitor();
  // The leading code is stripped before relaying, but the rest of the target, including the query
  // and its encoded %2F, must reach the client unchanged.
  v->sendRequest("POST", "/" + t.code + "/api/x?q=1&r=%2F",
                 {{"accept", "text/html"},
                  {"Accept", "application/json"},
                  {"X-Forwarded-For", "198.51.100.7"},
                  {"x-custom-THING", "v"},
                  {"Connection", "keep-alive"},
                  {"Keep-Alive", "timeout=5"},
                  {"TE", "trailers"},
                  {"Upgrade", "h2c"},
                  {"Proxy-Authorization", "Basic eA=="},
                  {"Cookie", "a=1; tunnel_admin=secret; rovel_free_tunnel=" + t.code + "; b=2"}},
                 "hello");
  auto req = t.nextRequest();
  ASSERT_TRUE(req);
  // The request id is the tunnel code, two dashes, then 1 to 16 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(str(*req, "id"), std::regex("^" + t.code + "--[0-9a-f]{1,16}$")))
      << str(*req, "id");
  EXPECT_EQ(str(*req, "method"), "POST");
  EXPECT_EQ(str(*req, "url"), "/api/x?q=1&r=%2F");
  EXPECT_EQ(str(*req, "routing_mode"), "relay");
  EXPECT_EQ(b64member(*req, "body"), "hello");
  // Serializing the whole object checks membership and order together. Names come out in canonical
  // case and sorted, and only the first Accept value survives. A Content-Length of 5 is added for
  // the five-byte body. The connection, hop-by-hop, upgrade and proxy headers are dropped. The
  // Cookie keeps only a=1 and b=2 once the console cookie and the free-tunnel cookie are removed.
  EXPECT_EQ(json::serialize(req->at("headers")),
            R"({"Accept":"text/html","Content-Length":"5","Cookie":"a=1; b=2",)"
            R"("X-Custom-Thing":"v","X-Forwarded-For":"198.51.100.7"})");
  ASSERT_TRUE(t.respond(*req, 201, {{"X-Reply", "yes"}}, "created"));
  auto a = v->read();
  ASSERT_TRUE(a) << v->error();
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->body, "created");
  EXPECT_EQ(a->header("X-Reply"), "yes");
  // Relaying by path sets the free-tunnel cookie with the upper-case code and a one-day lifetime
  // of 86400 seconds.
  EXPECT_EQ(a->header("Set-Cookie"), "rovel_free_tunnel=" + t.code +
                                         "; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Lax");
  // "in" counts the visitor's body bytes ("hello" = 5), "out" counts the client's answer body
  // ("created" = 7), and "requests" counts answered requests.
  auto c = counters(t.code);
  EXPECT_EQ(c.in, 5);
  EXPECT_EQ(c.out, 7);
  EXPECT_EQ(c.requests, 1);

  // The same connection serves the next request; an empty body is sent as "".
  v->sendRequest("GET", "/" + t.code + "/");
  req = t.nextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(str(*req, "body"), "");
  EXPECT_EQ(str(*req, "url"), "/");
  ASSERT_TRUE(t.respond(*req, 200, {}, ""));
  ASSERT_TRUE(v->read());
  c = counters(t.code);
  // "in" stays at 5 because the second request had no body, while "requests" rises to 2.
  EXPECT_EQ(c.in, 5);
  EXPECT_EQ(c.requests, 2);
}

TEST_F(RelayTest, WholeAnswers) {
  startServer();
  auto t = connectFree("relay-whole-0001");
  // Each case pairs the client's single answer message with the status, headers and body the
  // visitor must receive.
  struct Case {
    std::string name;
    json::object response;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;  // "" value: must be absent
    std::string body;
    bool banner;
  };
  const std::string html = "<p>hi</p>";
  // 201.9 becomes 201 by truncation, not rounding. 1000 has more than three digits and 101 is an
  // interim status, so both become a 502 with the JSON Bad Gateway body.
  std::vector<Case> cases = {
      {"status defaults to 200",
       {{"body", b64("x")}},
       200,
       {{"Content-Type", "application/octet-stream"}},
       "x",
       false},
      {"status is truncated", {{"status_code", 201.9}}, 201, {}, "", false},
      {"html loses its charset and gets the banner",
       {{"headers", {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "9"}}},
        {"body", b64(html)}},
       200,
       {{"Content-Type", "text/html"}},
       html,
       true},
      {"plain text gets no banner",
       {{"headers", {{"Content-Type", "text/plain"}}}, {"body", b64(html)}},
       200,
       {{"Content-Type", "text/plain"}},
       html,
       false},
      {"only text values pass, unsafe ones never",
       {{"headers",
         {{"X-List", json::array{"a", "b"}},
          {"X-Num", 5},
          {"Content-Encoding", "identity"},
          {"Bad Name", "x"},
          {"X-Split", "a\r\nX-Injected: 1"},
          {"Set-Cookie", "tunnel_admin=planted"}}}},
       200,
       {{"X-List", ""},
        {"X-Num", ""},
        {"Content-Encoding", "identity"},
        {"X-Injected", ""},
        {"X-Split", ""}},
       "",
       false},
      {"a damaged body keeps what decoded", {{"body", "aGVsbG8=!!!"}}, 200, {}, "hello", false},
      {"a status HTTP cannot carry is a bad gateway", {{"status_code", 1000}}, 502, {}, "", false},
      {"an interim status is no final answer", {{"status_code", 101}}, 502, {}, "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = visitor();
    v->sendRequest("GET", "/" + t.code + "/page");
    auto req = t.nextRequest();
    ASSERT_TRUE(req);
    // The type is filled in here so each case lists only the fields that differ; every case is
    // answered with one whole "response" message.
    c.response["type"] = "response";
    ASSERT_TRUE(t.answer(*req, c.response));
    auto a = v->read();
    ASSERT_TRUE(a) << v->error();
    EXPECT_EQ(a->status, c.status);
    for (const auto& [name, value] : c.headers) {
      if (value.empty()) {
        EXPECT_FALSE(a->has(name)) << name;
      } else {
        EXPECT_EQ(a->header(name), value) << name;
      }
    }
    // The server's own cookie is the only one set.
    EXPECT_EQ(a->headerValues("Set-Cookie").size(), 1u);
    // On a 502 the body is the server's own JSON error, so the checks on the client's body and the
    // banner do not apply.
    if (c.status == 502) {
      EXPECT_EQ(str(parse(a->body), "error"), "Bad Gateway");
      continue;
    }
    // For HTML the banner is appended after the client's body, so only the prefix is compared;
    // without a banner the whole body must match exactly.
    EXPECT_TRUE(a->body.starts_with(c.body));
    EXPECT_EQ(a->body.find("rovel-free-banner") != std::string::npos, c.banner) << a->body;
    if (!c.banner) {
      EXPECT_EQ(a->body, c.body);
    }
  }
}

TEST_F(RelayTest, HeadAnswersCarryNoBodyAndKeepTheConnection) {
  startServer();
  auto t = connectFree("relay-head-00001");
  auto v = visitor();
  v->sendRequest("HEAD", "/" + t.code + "/f");
  auto req = t.nextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(str(*req, "method"), "HEAD");
  ASSERT_TRUE(t.respond(*req, 200, {{"Content-Type", "text/plain"}}, "12345"));
  auto a = v->read(true);
  ASSERT_TRUE(a);
  // The answer to HEAD keeps the length of the five-byte body the client sent, although no body
  // bytes follow.
  EXPECT_EQ(a->header("Content-Length"), "5");
  // If any body bytes had followed the HEAD answer, they would be read as the start of this second
  // answer on the same connection.
  v->sendRequest("GET", "/" + t.code + "/g");
  req = t.nextRequest();
  ASSERT_TRUE(req);
  ASSERT_TRUE(t.respond(*req, 200, {}, "again"));
  a = v->read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "again");
}

// 204 and 304 never carry a body, whatever the client sends: a body written anyway would be
// read as the next answer on the visitor's connection.
TEST_F(RelayTest, BodylessStatusesKeepTheConnectionInStep) {
  startServer();
  auto t = connectFree("relay-bodyless-1");
  auto v = visitor();
  for (int status : {204, 304}) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::to_string(status) + (streamed ? " streamed" : " whole"));
      v->sendRequest("GET", "/" + t.code + "/x");
      auto req = t.nextRequest();
      ASSERT_TRUE(req);
      if (streamed) {
        // Streamed variant: a start, one chunk of junk and an end. The chunk must be dropped, and
        // no chunked framing may be written.
        ASSERT_TRUE(t.answer(*req, {{"type", "response_start"}, {"status_code", status}}));
        ASSERT_TRUE(t.answer(*req, {{"type", "response_chunk"}, {"chunk_b64", b64("junk")}}));
        ASSERT_TRUE(t.answer(*req, {{"type", "response_end"}}));
      } else {
        ASSERT_TRUE(t.respond(*req, status, {}, "junk"));
      }
      auto a = v->read();
      ASSERT_TRUE(a) << v->error();
      EXPECT_EQ(a->status, status);
      // A 304 may keep a Content-Length, but a 204 must not carry one; neither may be chunked.
      EXPECT_FALSE(a->has("Content-Length") && status == 204);
      EXPECT_FALSE(a->has("Transfer-Encoding"));
    }
  }
  // After four bodyless answers, this request gets "in step" only if no junk bytes were left on
  // the visitor's connection.
  v->sendRequest("GET", "/" + t.code + "/after");
  auto req = t.nextRequest();
  ASSERT_TRUE(req);
  ASSERT_TRUE(t.respond(*req, 200, {}, "in step"));
  auto a = v->read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "in step");
}

TEST_F(RelayTest, StreamedAnswerArrivesChunkByChunk) {
  startServer();
  auto t = connectFree("relay-stream-001");
  auto v = visitor();
  v->sendRequest("GET", "/" + t.code + "/events");
  auto req = t.nextRequest();
  ASSERT_TRUE(req);
  ASSERT_TRUE(t.answer(*req, {{"type", "response_start"},
                              {"status_code", 200},
                              {"headers",
                               {{"Content-Type", "text/html; charset=utf-8"},
                                {"X-Num", 1000000},
                                {"X-List", json::array{"a", 1}},
                                {"X-Bool", true},
                                {"Content-Encoding", "gzip"},
                                {"Content-Length", "10"}}}}));
  // readHead returns once the status line and headers have arrived, before any chunk is sent.
  auto head = v->readHead();
  ASSERT_TRUE(head) << v->error();
  EXPECT_TRUE(head->chunked);
  // The charset stays on a streamed HTML answer, unlike a whole one where it is stripped.
  EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");
  // Unlike a whole answer, where non-text values are dropped, response_start renders them. 1000000
  // becomes "1e+06", the array becomes its items space-separated in brackets, and a boolean
  // becomes "true".
  EXPECT_EQ(head->header("X-Num"), "1e+06");
  EXPECT_EQ(head->header("X-List"), "[a 1]");
  EXPECT_EQ(head->header("X-Bool"), "true");
  // The client's Content-Encoding and Content-Length are dropped, and the body goes out chunked
  // instead.
  EXPECT_FALSE(head->has("Content-Encoding"));
  EXPECT_FALSE(head->has("Content-Length"));

  // Each chunk reaches the visitor before the client sends the next.
  ASSERT_TRUE(t.answer(*req, {{"type", "response_chunk"}, {"chunk_b64", b64("part1")}}));
  EXPECT_EQ(v->readChunk(), "part1");
  // An undecodable chunk and an empty one are both skipped without ending the stream, so the next
  // chunk the visitor reads is part2.
  ASSERT_TRUE(t.answer(*req, {{"type", "response_chunk"}, {"chunk_b64", "not base64!"}}));
  ASSERT_TRUE(t.answer(*req, {{"type", "response_chunk"}, {"chunk_b64", ""}}));
  ASSERT_TRUE(t.answer(*req, {{"type", "response_chunk"}, {"chunk_b64", b64("part2")}}));
  EXPECT_EQ(v->readChunk(), "part2");
  ASSERT_TRUE(t.answer(*req, {{"type", "response_end"}}));
  // After response_end the banner arrives as its own chunk, then the empty chunk that ends the
  // body.
  auto banner = v->readChunk();
  ASSERT_TRUE(banner);
  EXPECT_NE(banner->find("rovel-free-banner"), std::string::npos);
  EXPECT_EQ(v->readChunk(), "");
  auto c = counters(t.code);
  // "out" counts only the client's bytes, part1 plus part2 = 10; the banner is not included.
  EXPECT_EQ(c.out, 10);
  EXPECT_EQ(c.requests, 1);

  // Ended by a final whole message: its body is the last piece, and no banner follows.
  v->sendRequest("GET", "/" + t.code + "/again");
  req = t.nextRequest();
  ASSERT_TRUE(req);
  ASSERT_TRUE(
      t.answer(*req, {{"type", "response_start"}, {"headers", {{"Content-Type", "text/html"}}}}));
  ASSERT_TRUE(t.answer(*req, {{"type", "response_chunk"}, {"chunk_b64", b64("ab")}}));
  // A final whole "response" ends the stream, and its body "cd" is written as the last piece.
  // "out" goes from 10 to 14 with "ab" and "cd".
  ASSERT_TRUE(t.answer(*req, {{"type", "response"}, {"body", b64("cd")}}));
  auto a = v->read();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->complete);
  EXPECT_EQ(a->body, "abcd");
  EXPECT_EQ(counters(t.code).out, 14);
}

TEST_F(RelayTest, SilentClientsTimeOut) {
  // Both waits are cut to 300 ms so the test runs quickly; the expected message below still says
  // 120s, so that text does not follow this setting.
  startServer([](Config&, Timing& t) {
    t.firstAnswerWait = std::chrono::milliseconds(300);
    t.streamIdleWait = std::chrono::milliseconds(300);
  });
  auto t = connectFree("relay-silent-001");
  auto v = visitor();
  v->sendRequest("GET", "/" + t.code + "/never");
  ASSERT_TRUE(t.nextRequest());
  auto a = v->read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 504);
  EXPECT_EQ(a->header("Content-Type"), "application/json");
  EXPECT_EQ(a->body, errorBody("Gateway Timeout", "tunnel client response timeout (120s)"));
  // A request that timed out is not counted as answered.
  EXPECT_EQ(counters(t.code).requests, 0);

  // A stream that falls silent is cut off: the visitor can tell it is incomplete.
  v->sendRequest("GET", "/" + t.code + "/stalls");
  auto req = t.nextRequest();
  ASSERT_TRUE(req);
  // A bare response_start and one chunk, then silence until the stream idle wait runs out.
  ASSERT_TRUE(t.answer(*req, {{"type", "response_start"}}));
  ASSERT_TRUE(t.answer(*req, {{"type", "response_chunk"}, {"chunk_b64", b64("some")}}));
  a = v->read();
  ASSERT_TRUE(a);
  // The body ends without its terminating chunk, so the reader marks it incomplete but keeps the
  // four bytes that arrived; "out" counts those 4 bytes of "some".
  EXPECT_FALSE(a->complete);
  EXPECT_EQ(a->body, "some");
  EXPECT_TRUE(waitForLog("Tunnel " + t.code + ": chunked response timeout for " + str(*req, "id")));
  EXPECT_EQ(counters(t.code).out, 4);
}

TEST_F(RelayTest, ClientLeavingEndsTheVisitorsWait) {
  startServer();
  auto t = connectFree("relay-leaving-01");
  // Two visitors: one still waiting for any answer, one already inside a streamed answer.
  auto waiting = visitor();
  waiting->sendRequest("GET", "/" + t.code + "/a");
  ASSERT_TRUE(t.nextRequest());
  auto streaming = visitor();
  streaming->sendRequest("GET", "/" + t.code + "/b");
  auto req = t.nextRequest();
  ASSERT_TRUE(req);
  ASSERT_TRUE(t.answer(*req, {{"type", "response_start"}}));
  ASSERT_TRUE(t.answer(*req, {{"type", "response_chunk"}, {"chunk_b64", b64("x")}}));
  ASSERT_TRUE(streaming->readHead());
  EXPECT_EQ(streaming->readChunk(), "x");

  // Dropping the client's connection ends both. The waiter gets a 502 JSON error, and the stream
  // gets no more chunks and is closed.
  t.client->closeAbruptly();
  auto a = waiting->read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 502);
  EXPECT_EQ(a->body,
            errorBody("Tunnel disconnected", "tunnel client went away before sending a response"));
  EXPECT_EQ(streaming->readChunk(), std::nullopt);
  EXPECT_TRUE(streaming->waitClosed());
  EXPECT_TRUE(waitForLog("Tunnel " + t.code + ": respCh closed mid-stream for " + str(*req, "id") +
                         " (tunnel disconnected), terminating streaming response"));

  // Gone for good: the code answers offline.
  auto off = Visitor::request(port(), "GET", "/" + t.code + "/a");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 502);
  EXPECT_EQ(off->body, errorBody("Tunnel offline", "tunnel " + t.code + " is currently offline"));
}

TEST_F(RelayTest, StreamWithLostChunksIsCutOff) {
  startServer();
  auto t = connectFree("relay-overflow-1");
  auto v = visitor();
  v->sendRequest("GET", "/" + t.code + "/big");
  auto req = t.nextRequest();
  ASSERT_TRUE(req);
  ASSERT_TRUE(t.answer(*req, {{"type", "response_start"}}));
  // Pacing holds the forwarder at about 150 KiB/s, so a burst of 64 KiB chunks fills the
  // request's queue and some are dropped.
  const std::string chunk = b64(std::string(65536, 'z'));
  // 100 chunks of 64 KiB, 6,553,600 bytes in all, are sent without waiting for the visitor to
  // read.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(t.answer(*req, {{"type", "response_chunk"}, {"chunk_b64", chunk}}));
  }
  ASSERT_TRUE(t.answer(*req, {{"type", "response_end"}}));
  // A 20-second read limit gives the paced forwarder time to write out whatever it kept.
  auto a = v->read(false, std::chrono::seconds(20));
  ASSERT_TRUE(a);
  // Once chunks are lost, the stream is cut rather than ended, so it is incomplete and shorter
  // than the full 6,553,600 bytes.
  EXPECT_FALSE(a->complete);
  EXPECT_LT(a->body.size(), 100u * 65536);
  EXPECT_TRUE(waitForLog("Tunnel " + t.code + ": answer queue overflowed for " + str(*req, "id")));
}

TEST_F(RelayTest, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  startServer();
  auto t = connectFree("relay-bodycap-01");
  auto v = visitor();
  // Only the head is sent, declaring 40,000,000 bytes; the server must refuse from the header
  // alone, without waiting for the body.
  v->send("POST /" + t.code + "/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 40000000\r\n\r\n");
  auto a = v->read();
  ASSERT_TRUE(a) << v->error();
  EXPECT_EQ(a->status, 413);
  EXPECT_EQ(a->header("Content-Type"), "application/json");
  // After the 413 the connection is closed, and the request never reaches the tunnel client.
  EXPECT_TRUE(v->waitClosed());
  EXPECT_FALSE(t.nextRequest(std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace rovel::test
