// The public port's top handler: a free-tunnel visitor's absolute paths go back into the
// tunnel, the server's own paths never do, and everything else follows the route table.
#include <gtest/gtest.h>

#include <map>

#include "support/relay_fixture.hpp"

namespace rovel::test {
namespace {

class PublicMuxTest : public RelayTest {
 protected:
  void SetUp() override {
    startServer([](Config& cfg, Timing&) { cfg.SubdomainBase2 = "example.org"; });
  }
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

TEST_F(PublicMuxTest, FreeTunnelVisitorsAbsolutePathsAreDiverted) {
  auto t = connectFree("mux-divert-00001");
  const HeaderLines cookie = {{"Cookie", "rovel_free_tunnel=" + lower(t.code)}};
  struct Case {
    std::string target;
    HeaderLines headers;
    std::string relayedAs;  // the client's url, or "" when the server answers itself
    int status;
  };
  const std::vector<Case> cases = {
      {"/style.css?v=2", cookie, "/style.css?v=2", 200},
      {"/" + t.code + "/index.html", cookie, "/index.html", 200},
      {"/api/tunnels", cookie, "/api/tunnels", 200},
      {"/robots.txt", cookie, "/robots.txt", 200},
      // Not cleaned when diverted: the tunnel sees the path as sent.
      {"/a/../b", cookie, "/a/../b", 200},
      // Another code in the path is that tunnel's business (here: offline).
      {"/QWER5678/", cookie, "", 502},
      // The server's own paths.
      {"/rovel-api/auth/me", cookie, "", 200},
      {"/admin", cookie, "", 200},
      {"/favicon.ico", cookie, "", 200},
      {"/ws", cookie, "", 401},
      // Signed in to the console: never diverted.
      {"/style.css", {{"Cookie", "tunnel_admin=s1; rovel_free_tunnel=" + t.code}}, "", 200},
      // No cookie, or one naming a tunnel that is not live.
      {"/style.css", {}, "", 200},
      {"/style.css", {{"Cookie", "rovel_free_tunnel=ZZZZ9999"}}, "", 200},
      {"/style.css", {{"Cookie", "rovel_free_tunnel=short"}}, "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.headers.empty() ? "" : " " + c.headers[0].second));
    auto v = visitor();
    v->sendRequest("GET", c.target, c.headers);
    if (!c.relayedAs.empty()) {
      auto req = t.nextRequest();
      ASSERT_TRUE(req);
      EXPECT_EQ(str(*req, "url"), c.relayedAs);
      ASSERT_TRUE(t.respond(*req, 200, {}, "from the tunnel"));
    }
    auto a = v->read();
    ASSERT_TRUE(a) << v->error();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body == "from the tunnel", !c.relayedAs.empty());
  }
  EXPECT_FALSE(t.nextRequest(std::chrono::milliseconds(100)));
}

TEST_F(PublicMuxTest, HomePageClearsTheCookieOfAGoneTunnel) {
  auto a = Visitor::request(port(), "GET", "/", {{"Cookie", "rovel_free_tunnel=ZZZZ9999"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a->header("Set-Cookie"),
            "rovel_free_tunnel=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

TEST_F(PublicMuxTest, RouteTableCleansPathsAndRejectsBadTargets) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/a/../ZZZZ9999/x?q=1", 301, "/ZZZZ9999/x?q=1"},
      {"//evil.example/x", 301, "/evil.example/x"},
      {"/./", 301, "/"},
      {"/%zz", 400, ""},
      {"/ZZZZ9999/%41", 502, ""},
  };
  for (const auto& c : cases) {
    auto a = Visitor::request(port(), "GET", c.target);
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->status, c.status) << c.target;
    EXPECT_EQ(a->header("Location"), c.location) << c.target;
  }
}

TEST_F(PublicMuxTest, SubdomainHostsGoToTheSubdomainEntry) {
  struct Case {
    std::string host;
    bool subdomain;
  };
  for (const auto& c : std::vector<Case>{{"MyApp.Example.org:443", true},
                                         {"www.example.org", false},
                                         {"t.example.org", false},
                                         {"a.b.example.org", false},
                                         {"example.org", false}}) {
    auto a = Visitor::request(port(), "GET", "/x", {{"Host", c.host}});
    ASSERT_TRUE(a) << c.host;
    // The subdomain entry knows no such name; the path entry serves the home page.
    EXPECT_EQ(a->status, c.subdomain ? 404 : 200) << c.host;
  }
}

// A browser loading a small site through a free tunnel by its path address: the page's
// absolute-path assets come back through the diversion, relative ones by the path.
TEST_F(PublicMuxTest, BrowserLoadsAMultiFileSite) {
  auto t = connectFree("mux-site-0000001");
  const std::map<std::string, std::pair<std::string, std::string>> site = {
      {"/",
       {"text/html; charset=utf-8",
        "<link rel=stylesheet href=/style.css><script src=/app.js></script><img src=img.png>"}},
      {"/style.css", {"text/css", "body{}"}},
      {"/app.js", {"application/javascript", "go()"}},
      {"/img.png", {"image/png", std::string("\x89PNG\r\n\x1a\n\0\x01", 10)}},
  };
  auto v = visitor();
  std::string jar;
  auto load = [&](const std::string& target, const std::string& want) {
    HeaderLines h = {{"Accept", "*/*"}};
    if (!jar.empty()) h.push_back({"Cookie", jar});
    v->sendRequest("GET", target, h);
    auto req = t.nextRequest();
    ASSERT_TRUE(req) << target;
    auto it = site.find(str(*req, "url"));
    ASSERT_NE(it, site.end()) << str(*req, "url");
    ASSERT_TRUE(t.respond(*req, 200, {{"Content-Type", it->second.first}}, it->second.second));
    auto a = v->read();
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(str(*req, "url"), want);
    if (it->second.first.starts_with("text/html")) {
      EXPECT_TRUE(a->body.starts_with(it->second.second));
      EXPECT_NE(a->body.find("rovel-free-banner"), std::string::npos);
    } else {
      EXPECT_EQ(a->body, it->second.second) << target;
    }
    auto set = a->header("Set-Cookie");
    if (!set.empty()) jar = set.substr(0, set.find(';'));
  };
  auto first = Visitor::request(port(), "GET", "/" + t.code);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 301);
  load(first->header("Location"), "/");
  EXPECT_EQ(jar, "rovel_free_tunnel=" + t.code);
  load("/style.css", "/style.css");
  load("/app.js", "/app.js");
  load("/" + t.code + "/img.png", "/img.png");
}

}  // namespace
}  // namespace rovel::test
