// The pure rules of the HTTP relay: which headers cross a tunnel in each direction, which
// announced direct address a visitor is sent to, the paths the diversion leaves alone, and
// the shape of request ids.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/cookies.hpp"
#include "core/routes.hpp"
#include "relay/header_rules.hpp"
#include "relay/p2p_choice.hpp"
#include "relay/request_id.hpp"

namespace rovel::relay {
namespace {

using control::ResponseHeader;

// Flattens headers into name and value pairs in stored order, so the tests compare order as well
// as content.
std::vector<std::pair<std::string, std::string>> fields(const http::Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : h) out.emplace_back(f.name, f.value);
  return out;
}

TEST(ForwardedHeaders, FirstValueCanonicalNamesNoHopByHopNoServerCookies) {
  http::Headers in;
  // The input mixes case-insensitive duplicates, Host, hop-by-hop headers and two Cookie lines
  // that carry the server's own cookies.
  for (auto [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"accept", "text/html"},
           {"ACCEPT", "ignored"},
           {"x-forwarded-FOR", "198.51.100.7"},
           {"Host", "example.org"},
           {"Connection", "keep-alive"},
           {"Keep-Alive", "timeout=5"},
           {"Proxy-Authenticate", "x"},
           {"Proxy-Authorization", "Basic eA=="},
           {"TE", "trailers"},
           {"Trailers", "x"},
           {"Transfer-Encoding", "chunked"},
           {"Upgrade", "h2c"},
           {"Cookie", "a=1; tunnel_admin=secret; rovel_free_tunnel=ABCD1234;b=2"},
           {"Cookie", "second=line"},
       }) {
    in.add(n, v);
  }
  auto out = forwardedHeaders(in);
  // Expected is the first value per name under its canonical name, with Host and every hop-by-hop
  // header dropped. tunnel_admin and rovel_free_tunnel are stripped from the first Cookie line,
  // and the second Cookie line is dropped as a duplicate.
  control::HeaderMap want = {
      {"Accept", "text/html"}, {"X-Forwarded-For", "198.51.100.7"}, {"Cookie", "a=1; b=2"}};
  EXPECT_EQ(out, want);

  // A Cookie line holding only the server's cookies disappears, and the next line does not
  // take its place.
  http::Headers only;
  only.add("Cookie", "tunnel_admin=s");
  only.add("Cookie", "other=1");
  EXPECT_TRUE(forwardedHeaders(only).empty());
}

TEST(AnswerHeaders, WholeAndStreamedReadTheSameHeadersDifferently) {
  const std::vector<ResponseHeader> sent = {
      {"content-type", "text/html; charset=utf-8", true},
      {"x-list", "[a 1]", false},
      {"X-Num", "1e+06", false},
      {"x-text", "first", true},
      {"X-TEXT", "second", true},
      {"Content-Encoding", "gzip", true},
      {"Content-Length", "5", true},
      {"Transfer-Encoding", "chunked", true},
      {"Connection", "close", true},
      {"Keep-Alive", "timeout=5", true},
      {"Bad Name", "x", true},
      {"X-Split", "a\r\nSet-Cookie: x=1", true},
      {"X-Nul", std::string("a\0b", 3), true},
      {"Set-Cookie", "tunnel_admin=stolen; Path=/", true},
      {"set-cookie", " rovel_free_tunnel=ZZZZ9999", true},
      {"Set-Cookie", "theirs=1", true},
  };
  // The whole form drops non-text values, Content-Length, Transfer-Encoding, Connection,
  // Keep-Alive, bad names, and values holding CR, LF or NUL. It also drops Set-Cookie lines for
  // the server's cookies, even behind a leading space. Among case-insensitive duplicates the later
  // value wins, and Content-Type comes last with its charset removed.
  auto whole = wholeAnswerHeaders(sent);
  EXPECT_EQ(whole.contentType, "text/html");
  EXPECT_EQ(fields(whole.headers),
            (std::vector<std::pair<std::string, std::string>>{{"X-Text", "second"},
                                                              {"Content-Encoding", "gzip"},
                                                              {"Set-Cookie", "theirs=1"},
                                                              {"Content-Type", "text/html"}}));

  // The streamed form makes the same name, value and cookie checks but keeps non-text values,
  // Connection and Keep-Alive. It drops Content-Encoding and keeps Content-Type exactly as sent.
  auto stream = streamAnswerHeaders(sent);
  EXPECT_EQ(stream.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(fields(stream.headers), (std::vector<std::pair<std::string, std::string>>{
                                        {"X-List", "[a 1]"},
                                        {"X-Num", "1e+06"},
                                        {"X-Text", "second"},
                                        {"Connection", "close"},
                                        {"Keep-Alive", "timeout=5"},
                                        {"Set-Cookie", "theirs=1"},
                                        {"Content-Type", "text/html; charset=utf-8"}}));
}

TEST(AnswerHeaders, ContentTypeDefaultsAndOddValues) {
  struct Case {
    std::vector<ResponseHeader> sent;
    std::string whole, stream;
  };
  // With no Content-Type, both forms give application/octet-stream, and a non-text one gives "".
  // The whole form trims spaces and removes a charset parameter matched without case, but keeps
  // other parameters such as level=1.
  const std::vector<Case> cases = {
      {{}, "application/octet-stream", "application/octet-stream"},
      {{{"Content-Type", "42", false}}, "", ""},
      {{{"Content-Type", " Text/Plain ;CHARSET=x", true}}, "Text/Plain", " Text/Plain ;CHARSET=x"},
      {{{"Content-Type", "text/html;level=1", true}}, "text/html;level=1", "text/html;level=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wholeAnswerHeaders(c.sent).contentType, c.whole);
    EXPECT_EQ(streamAnswerHeaders(c.sent).contentType, c.stream);
  }
  // wantsBanner needs the flag set and a content type of exactly text/html, compared with case.
  EXPECT_TRUE(wantsBanner(true, "text/html"));
  EXPECT_FALSE(wantsBanner(true, "TEXT/HTML"));
  EXPECT_FALSE(wantsBanner(false, "text/html"));
  EXPECT_FALSE(wantsBanner(true, "text/plain"));
}

TEST(Cookies, ReadStripAndName) {
  http::Headers h;
  // The pair with a space in its name is skipped, and both Cookie lines are searched whatever the
  // case of their header name.
  h.add("Cookie", "x=1; bad name=2; q=\"quoted\"");
  h.add("cookie", "rovel_free_tunnel=abcd1234; x=later");
  // The first match wins, so the later x=later is never read, and surrounding quotes are removed
  // from the value.
  EXPECT_EQ(http::cookieValue(h, "x"), "1");
  EXPECT_EQ(http::cookieValue(h, "q"), "quoted");
  EXPECT_EQ(http::cookieValue(h, "rovel_free_tunnel"), "abcd1234");
  EXPECT_EQ(http::cookieValue(h, "missing"), std::nullopt);

  // Only exact names are removed. The remaining pairs are trimmed and rejoined with "; ", and a
  // line left empty becomes "".
  EXPECT_EQ(http::stripCookies("a=1;tunnel_admin=x ;  b=2", {"tunnel_admin"}), "a=1; b=2");
  EXPECT_EQ(http::stripCookies("tunnel_admin=x", {"tunnel_admin"}), "");
  EXPECT_EQ(http::stripCookies("tunnel_admin_2=x", {"tunnel_admin"}), "tunnel_admin_2=x");

  // The name ends at '=' or ';' and loses its leading spaces.
  EXPECT_EQ(http::setCookieName(" sid=1; Path=/"), "sid");
  EXPECT_EQ(http::setCookieName("flag; Secure"), "flag");
}

TEST(ChooseP2PURL, VisitorFamilyPicksTheAddress) {
  const std::string both =
      R"({"mode":"x","urls":[{"type":"upnp","url":"http://203.0.113.5:8080/"},)"
      R"({"type":"ipv6","url":"http://[2001:db8::1]:8080"}]})";
  const std::string v6only = R"({"urls":[{"type":"ipv6","url":"http://[2001:db8::1]"}]})";
  const std::string emptyFirst =
      R"({"urls":[{"type":"upnp","url":""},{"type":"upnp","url":"http://a"},)"
      R"({"type":"ipv6","url":"http://b"}]})";
  const std::string others = R"({"urls":[{"type":"lan","url":"http://c"},"x",{"type":"upnp"}]})";
  struct Case {
    std::string info;
    bool v6;
    bool offered;
    std::string url;
  };
  // An IPv6 visitor takes the ipv6 entry, and an IPv4 visitor takes the upnp entry, falling back
  // to ipv6 when there is none. offered is true whenever urls is a non-empty array, even when no
  // address fits, as with the lan-only list.
  const std::vector<Case> cases = {
      {both, false, true, "http://203.0.113.5:8080/"},
      {both, true, true, "http://[2001:db8::1]:8080"},
      {v6only, false, true, "http://[2001:db8::1]"},
      {v6only, true, true, "http://[2001:db8::1]"},
      // A pass ends at its first entry of the type, even an empty one.
      {emptyFirst, false, true, "http://b"},
      {others, false, true, ""},
      {R"({"urls":[]})", false, false, ""},
      {R"({"urls":"x"})", false, false, ""},
      {"not json", true, false, ""},
  };
  for (const auto& c : cases) {
    auto got = chooseP2PURL(c.info, c.v6);
    EXPECT_EQ(got.offered, c.offered) << c.info;
    EXPECT_EQ(got.url, c.url) << c.info << " v6=" << c.v6;
  }
}

TEST(InternalPaths, TheDiversionLeavesTheseAlone) {
  // Prefixes ending in a slash match only paths under them, so /rovel-api and /api/auth themselves
  // fall through. /admin also matches /admin2, while the file names and /ws match only exactly.
  for (const char* p :
       {"/admin", "/admin/", "/admin2", "/admin/x", "/rovel-api/", "/rovel-api/auth/me",
        "/api/auth/", "/api/auth/login", "/downloads/", "/downloads/x.md", "/favicon.ico",
        "/favicon.png", "/wendo-lang.js", "/logo.svg", "/ws"}) {
    EXPECT_TRUE(isRovelInternalPath(p)) << p;
  }
  for (const char* p :
       {"/", "/adm", "/rovel-api", "/api/tunnels", "/api/auth", "/downloads", "/robots.txt",
        "/sitemap.xml", "/privacy", "/terms", "/ws/", "/favicon.ico2", "/style.css"}) {
    EXPECT_FALSE(isRovelInternalPath(p)) << p;
  }
}

TEST(RequestID, CodeModePrefixAndRandomHex) {
  const std::regex relay("^ABCD1234--[0-9a-f]{1,16}$");
  const std::regex sd("^ABCD1234-sd-[0-9a-f]{1,16}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // An empty mode gives the -- separator and "sd" gives -sd-. substr(10) skips the
    // eight-character code and the two hyphens.
    auto id = genReqID("ABCD1234", "");
    EXPECT_TRUE(std::regex_match(id, relay)) << id;
    // 63 bits: at most 7 in the first of 16 digits, and no leading zero.
    auto hex = id.substr(10);
    EXPECT_NE(hex.front(), '0');
    if (hex.size() == 16) {
      EXPECT_LE(hex.front(), '7') << id;
    }
    seen.insert(id);
    EXPECT_TRUE(std::regex_match(genReqID("ABCD1234", "sd"), sd));
  }
  // Fifty distinct ids show that the hex part changes between calls.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace rovel::relay
