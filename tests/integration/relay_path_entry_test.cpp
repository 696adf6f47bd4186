// The path address /<CODE>/...: the code check, the free-tunnel cookie, the redirects of
// subdomain-only tunnels and of announced direct addresses, and the offline answer.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "db/tunnel_store.hpp"
#include "support/relay_fixture.hpp"

namespace rovel::test {
namespace {

// The attributes the server appends to every free-tunnel cookie it sets: whole site, one day,
// HttpOnly, Secure, SameSite=Lax.
const std::string kCookieAttrs = "; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Lax";

class PathEntryTest : public RelayTest {
 protected:
  void SetUp() override {
    startServer([](Config& cfg, Timing&) {
      cfg.SubdomainBase = "t.example.org";
      cfg.SubdomainBase2 = "example.org";
    });
  }
  // Sends one GET on a fresh connection. On failure it records a test failure and returns an empty
  // HttpAnswer, so later checks fail instead of crashing.
  HttpAnswer get(const std::string& target, const HeaderLines& headers = {}) {
    auto a = Visitor::request(port(), "GET", target, headers);
    EXPECT_TRUE(a) << target;
    return a ? *a : HttpAnswer{};
  }
  // Stores a tunnel named "svc" with the given token straight into the database on the server's
  // side and returns its code, or "" on failure. No client connects, so the tunnel stays offline.
  std::string createTunnel(const std::string& token) {
    auto t = onServer(db::CreateTunnel(*server().dbs, "svc", "", token));
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->code : "";
  }
  // An empty prefix matches every key, so all cached rows are dropped and rows changed by raw SQL
  // are read again.
  void forgetCache() { server().dbs->cache().InvalidatePrefix(""); }
  // Overwrites the announced addresses of a connected tunnel under the server lock. at() throws
  // when the code has no in-memory metadata.
  void setOffer(const std::string& code, const std::string& p2p, const std::string& publicURL) {
    std::unique_lock lock(server().mu);
    auto& meta = server().tunnelMeta.at(code);
    meta->P2PInfo = p2p;
    meta->PublicURL = publicURL;
  }
};

TEST_F(PathEntryTest, CodeCookieAndRootRedirect) {
  auto t = connectFree("path-entry-00001");
  std::string lower = t.code;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct Case {
    std::string target;
    int status;
    std::string location;  // for redirects
    bool cookie;
  };
  // A code has exactly eight characters. A lower-case code is redirected to its upper-case form
  // with a trailing slash, keeping the query. Other paths fall through to the home page with no
  // cookie. A well-formed code nobody holds still sets the cookie alongside its 502.
  const std::vector<Case> cases = {
      {"/" + lower, 301, "/" + t.code + "/", true},
      {"/" + t.code + "?a=1", 301, "/" + t.code + "/?a=1", true},
      {"/ABCD123/x", 200, "", false},    // seven characters: not a code
      {"/ABCD12345/x", 200, "", false},  // nine
      {"/nothing-here", 200, "", false},
      {"/ZZZZ9999/x", 502, "", true},  // a code nobody holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = get(c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Location"), c.location);
    if (c.cookie) {
      // The code is characters 1 to 8 of the target, upper-cased: "/abcd1234?x" gives ABCD1234.
      std::string code = c.target.substr(1, 8);
      for (auto& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(a.header("Set-Cookie"), "rovel_free_tunnel=" + code + kCookieAttrs);
    } else {
      EXPECT_FALSE(a.has("Set-Cookie"));
    }
    if (c.status == 200) {
      EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(a.header("Cache-Control"), "no-cache, must-revalidate");
    }
  }

  // The lower-case code reaches the tunnel; the rest of the path goes as it came.
  auto v = visitor();
  v->sendRequest("GET", "/" + lower + "/Docs/a%20b%2Fc?x=%41");
  auto req = t.nextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(str(*req, "url"), "/Docs/a%20b%2Fc?x=%41");
  ASSERT_TRUE(t.respond(*req, 200, {}, "ok"));
  auto a = v->read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header("Set-Cookie"), "rovel_free_tunnel=" + t.code + kCookieAttrs);
}

TEST_F(PathEntryTest, SubdomainOnlyTunnelsRedirectToTheirHost) {
  const std::string byRow = createTunnel("rov_sdonly_row");
  const std::string viaMemory = createTunnel("rov_sdonly_mem");
  const std::string unnamed = createTunnel("rov_sdonly_none");
  // byRow and unnamed are marked subdomain-only in the row; only byRow gets a name ("shop", with
  // an empty domain_base). viaMemory is not marked in the row and is named only through the
  // in-memory subdomain service.
  sql("UPDATE tunnel SET subdomain_only = 1 WHERE code IN ('" + byRow + "', '" + unnamed + "')");
  sql("INSERT INTO user_subdomain (id, user_email, subdomain, domain_base, token, tunnel_code, "
      "created_at, updated_at) VALUES ('s1', 'u@example.org', 'shop', '', 'rov_sd_1', '" +
      byRow + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  forgetCache();
  {
    std::unique_lock lock(server().mu);
    auto& svc = server().subdomainServices[viaMemory];
    svc.subdomain = "blog";
    svc.domain_base = "example.org";
  }
  struct Case {
    std::string target;
    std::string location;
  };
  // An empty domain_base falls back to SubdomainBase, so shop goes to t.example.org, while the
  // in-memory entry brings its own base. A bare code and a code with a slash both go to the host
  // root; any further path and query are appended.
  const std::vector<Case> cases = {
      {"/" + byRow + "/", "https://shop.t.example.org"},
      {"/" + byRow, "https://shop.t.example.org"},
      {"/" + byRow + "/a/b?q=1", "https://shop.t.example.org/a/b?q=1"},
      {"/" + viaMemory + "/x", "https://blog.example.org/x"},
  };
  for (const auto& c : cases) {
    auto a = get(c.target);
    EXPECT_EQ(a.status, 301) << c.target;
    EXPECT_EQ(a.header("Location"), c.location) << c.target;
    EXPECT_FALSE(a.has("Set-Cookie")) << c.target;
  }
  // A subdomain-only tunnel with no name to redirect to gets a 404 JSON error instead.
  auto a = get("/" + unnamed + "/x");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body,
            "{\"error\":\"Subdomain-only tunnel\",\"message\":\"This tunnel is only accessible via "
            "its subdomain URL\"}\n");
}

TEST_F(PathEntryTest, DirectAddressesChosenByVisitorFamily) {
  auto t = connectFree("path-entry-p2p01");
  const std::string both =
      R"({"mode":"auto","urls":[{"type":"upnp","url":"http://203.0.113.5:8080/"},)"
      R"({"type":"ipv6","url":"http://[2001:db8::1]:8080"}]})";
  const std::string v6only = R"({"urls":[{"type":"ipv6","url":"http://[2001:db8::1]"}]})";
  const std::string others = R"({"urls":[{"type":"lan","url":"http://192.0.2.1"}]})";
  const HeaderLines v4 = {{"X-Real-IP", "198.51.100.7"}};
  const HeaderLines v6 = {{"X-Real-IP", "2001:db8::99"}};
  struct Case {
    std::string offer;
    HeaderLines visitor;
    std::string location;  // "" means relayed
  };
  const std::vector<Case> cases = {
      {both, v4, "http://203.0.113.5:8080/p?x=1"},
      {both, v6, "http://[2001:db8::1]:8080/p?x=1"},
      {v6only, v4, "http://[2001:db8::1]/p?x=1"},
      {v6only, v6, "http://[2001:db8::1]/p?x=1"},
      {others, v4, ""},
      {others, v6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer + " " + c.visitor[0].second);
    setOffer(t.code, c.offer, "");
    auto v = visitor();
    v->sendRequest("GET", "/" + t.code + "/p?x=1", c.visitor);
    if (c.location.empty()) {
      auto req = t.nextRequest();
      ASSERT_TRUE(req);
      ASSERT_TRUE(t.respond(*req, 200, {}, "relayed"));
    }
    auto a = v->read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.location.empty() ? 200 : 302);
    EXPECT_EQ(a->header("Location"), c.location);
  }
  // The log records the visitor address taken from X-Real-IP and that the offer was read from
  // memory.
  EXPECT_TRUE(waitForLog("[P2P-REDIRECT] code=" + t.code +
                         " visitorIP=2001:db8::99 isIPv6=true (source=memory)"));
  EXPECT_TRUE(waitForLog("[P2P-REDIRECT] code=" + t.code +
                         " redirecting IPv4 visitor to http://203.0.113.5:8080/p?x=1"));
  EXPECT_TRUE(waitForLog("[P2P-REDIRECT] code=" + t.code +
                         " no matching P2P URL for IPv6 visitor, using relay"));

  // Only a trusted proxy may name the visitor: from a public peer the header is ignored, and
  // a loopback peer without it is an IPv4 visitor.
  setOffer(t.code, both, "");
  auto a = get("/" + t.code + "/p", {});
  EXPECT_EQ(a.header("Location"), "http://203.0.113.5:8080/p");
}

TEST_F(PathEntryTest, OfflineTunnelStillRedirectsToItsStoredAddress) {
  const std::string code = createTunnel("rov_p2p_offline");
  // A stored tunnel with no client and no addresses gets the plain offline 502.
  auto a = get("/" + code + "/x");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "{\"error\":\"Tunnel offline\",\"message\":\"tunnel " + code +
                        " is currently offline\"}\n");

  // Addresses stored in the row are read once the cache is dropped, and they redirect even though
  // no client is connected.
  sql("UPDATE tunnel SET p2p_info = "
      "'{\"urls\":[{\"type\":\"upnp\",\"url\":\"http://203.0.113.9\"}]}' "
      "WHERE code = '" +
      code + "'");
  forgetCache();
  a = get("/" + code + "/x");
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.header("Location"), "http://203.0.113.9/x");

  // A single published address, without a list.
  sql("UPDATE tunnel SET p2p_info = NULL, public_url = 'https://tunnel.example.net/' WHERE code = "
      "'" +
      code + "'");
  forgetCache();
  a = get("/" + code + "/p?x=1");
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.header("Location"), "https://tunnel.example.net/p?x=1");
}

}  // namespace
}  // namespace rovel::test
