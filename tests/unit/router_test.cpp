/*
 * Tests the HTTP router and its two path helpers. handle registers patterns, and match turns a
 * path and raw query into a Match: a handler, a 301 redirect, or a 404. cleanPath and
 * redirectLocation are also checked on their own. Most tests share sampleRouter and drive it
 * through expectCases. Patterns ending in a slash serve their whole subtree, others serve only
 * their exact path, the longest applicable pattern wins, and "/" catches what nothing else does.
 */
#include "core/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace rovel::http {
namespace {

using Kind = Match::Kind;

// Two handlers with distinct addresses, so a test can tell which pattern's handler match returned
// by comparing function pointers.
boost::asio::awaitable<void> noop(Exchange&) {
  co_return;
}
boost::asio::awaitable<void> other(Exchange&) {
  co_return;
}

using HandlerFn = boost::asio::awaitable<void> (*)(Exchange&);

// Subtree patterns registered out of length order, so longest-first cannot come from
// registration order.
Router sampleRouter() {
  Router r;
  // Exact and subtree forms of the same prefix, such as "/admin" and "/admin/", are both
  // registered, so match must tell them apart by more than a shared prefix.
  for (const char* p :
       {"/a/", "/a/b/c/", "/", "/admin", "/admin/", "/a/b/", "/api/users", "/api/users/",
        "/api/reports/", "/rovel-api/", "/rovel-api/tokens/", "/ws", "/api/tunnels"}) {
    r.handle(p, noop);
  }
  return r;
}

// The want field holds the expected pattern for a handler match or the expected Location for a
// redirect.
struct Case {
  std::string path;
  std::string query;
  Kind kind;
  std::string want;  // the pattern for a handler, the Location for a redirect
};

void expectCases(const Router& r, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\" query \"" + c.query + "\"");
    const Match m = r.match(c.path, c.query);
    // A wrong kind returns from expectCases at once and skips the remaining cases, because the
    // field checks below depend on the kind.
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == Kind::handler) {
      EXPECT_EQ(m.pattern, c.want);
      ASSERT_NE(m.handler, nullptr);
    } else {
      // Every redirect is expected to be a 301 and to carry no handler.
      EXPECT_EQ(m.status, 301);
      EXPECT_EQ(m.location, c.want);
      EXPECT_EQ(m.handler, nullptr);
    }
  }
}

// "/admin/x/y" starts with both "/" and "/admin/", and the longer pattern wins. "/administrator"
// starts with "/admin", but an exact pattern needs equality and "/admin/" does not apply, so it
// falls back to "/".
TEST(Router, ExactSubtreeLongestAndFallback) {
  expectCases(sampleRouter(),
              {
                  {"/", "", Kind::handler, "/"},
                  {"/style.css", "", Kind::handler, "/"},
                  {"/admin", "", Kind::handler, "/admin"},
                  {"/admin/", "", Kind::handler, "/admin/"},
                  {"/admin/x/y", "", Kind::handler, "/admin/"},
                  {"/administrator", "", Kind::handler, "/"},
                  {"/api/users", "", Kind::handler, "/api/users"},
                  {"/api/users/42", "", Kind::handler, "/api/users/"},
                  {"/api/users/42/", "", Kind::handler, "/api/users/"},
                  {"/api/reports/7", "x=1", Kind::handler, "/api/reports/"},
                  // An exact pattern serves neither its subtree nor a longer name.
                  {"/ws/", "", Kind::handler, "/"},
                  {"/wsx", "", Kind::handler, "/"},
                  {"/api/tunnels/1", "", Kind::handler, "/"},
                  {"/a/x", "", Kind::handler, "/a/"},
                  {"/a/b/x", "", Kind::handler, "/a/b/"},
                  {"/a/b/c/x/y", "", Kind::handler, "/a/b/c/"},
                  {"/a/b/cx", "", Kind::handler, "/a/b/"},
                  {"/rovel-api/tokens/abc", "", Kind::handler, "/rovel-api/tokens/"},
                  {"/rovel-api/other", "", Kind::handler, "/rovel-api/"},
              });
}

// The bare root of a subtree pattern is redirected to its slashed form, with the query appended
// after "?". "/admin" and "/api/users" have exact patterns of their own, so they are served
// instead.
TEST(Router, RedirectsASubtreeRootOnlyWithoutAnExactPattern) {
  expectCases(sampleRouter(),
              {
                  {"/api/reports", "", Kind::redirect, "/api/reports/"},
                  {"/api/reports", "x=1&y=%2F", Kind::redirect, "/api/reports/?x=1&y=%2F"},
                  {"/rovel-api/tokens", "", Kind::redirect, "/rovel-api/tokens/"},
                  {"/a/b/c", "", Kind::redirect, "/a/b/c/"},
                  // Cleaning and the slash come in one redirect.
                  {"/x/../api/reports", "q", Kind::redirect, "/api/reports/?q"},
                  {"/admin", "", Kind::handler, "/admin"},
                  {"/api/users", "", Kind::handler, "/api/users"},
              });
}

// A path that cleanPath changes is redirected to the cleaned form before any matching happens,
// even when nothing would serve it, as with "/b/". For example, "/api/users/7/../8" loses "7/.."
// and becomes "/api/users/8".
TEST(Router, RedirectsToTheCleanedPathKeepingTheQuery) {
  expectCases(sampleRouter(),
              {
                  {"//api/users", "", Kind::redirect, "/api/users"},
                  {"/api/./users", "a=b&c=%20", Kind::redirect, "/api/users?a=b&c=%20"},
                  {"/api/users/7/../8", "", Kind::redirect, "/api/users/8"},
                  {"/a/../b/", "", Kind::redirect, "/b/"},
                  {"/admin//x", "", Kind::redirect, "/admin/x"},
                  {"/admin/..", "", Kind::redirect, "/"},
                  {"/..", "", Kind::redirect, "/"},
                  {"", "", Kind::redirect, "/"},
                  {"admin", "", Kind::redirect, "/admin"},
                  // Names that only look like dot segments are left alone.
                  {"/.well-known/x", "", Kind::handler, "/"},
                  {"/...", "", Kind::handler, "/"},
              });
}

// Runs of leading slashes collapse to one, so a Location never begins with "//". Backslash, space,
// quotes, angle brackets, CR, LF, '%', '?', '#' and each byte of a multi-byte UTF-8 sequence are
// percent-encoded. The query is encoded as well: in the last case the space, CR, LF and '#' are
// escaped while '=' stays.
TEST(Router, RedirectLocationsStayOnThisSiteAndAreEncoded) {
  expectCases(sampleRouter(),
              {
                  {"//evil.example", "", Kind::redirect, "/evil.example"},
                  {"//evil.example/", "", Kind::redirect, "/evil.example/"},
                  {"///evil.example/x", "a=1", Kind::redirect, "/evil.example/x?a=1"},
                  {"/\\evil.example/./", "", Kind::redirect, "/%5Cevil.example/"},
                  {"/\\/evil.example/./", "", Kind::redirect, "/%5C/evil.example/"},
                  {"/a b/./", "", Kind::redirect, "/a%20b/"},
                  {"/\"x\"<y>/./", "", Kind::redirect, "/%22x%22%3Cy%3E/"},
                  {"/x\r\nSet-Cookie: a=b/./", "", Kind::redirect, "/x%0D%0ASet-Cookie:%20a=b/"},
                  {"/caf\xc3\xa9/./", "", Kind::redirect, "/caf%C3%A9/"},
                  // Decoded '%', '?' and '#' must not turn into escapes, a query or a fragment.
                  {"/100%/./", "", Kind::redirect, "/100%25/"},
                  {"/q?x/./", "", Kind::redirect, "/q%3Fx/"},
                  {"/h#x/./", "", Kind::redirect, "/h%23x/"},
                  {"/z/./b", "x=1 2\r\n#f", Kind::redirect, "/z/b?x=1%202%0D%0A%23f"},
              });
}

// Without a "/" pattern nothing catches an unmatched path, so match reports not_found with status
// 404 and no handler.
TEST(Router, ReportsAMissWithoutARootPattern) {
  Router r;
  r.handle("/only", noop);
  const Match m = r.match("/other", "");
  EXPECT_EQ(m.kind, Kind::not_found);
  EXPECT_EQ(m.status, 404);
  EXPECT_EQ(m.handler, nullptr);
}

// target<HandlerFn>() yields the stored function pointer, and the ASSERT_NE guards the dereference
// that follows it.
TEST(Router, HandsBackTheHandlerOfTheMatchedPattern) {
  Router r;
  r.handle("/", noop);
  r.handle("/x/", other);
  const Match sub = r.match("/x/y", "");
  ASSERT_EQ(sub.kind, Kind::handler);
  ASSERT_NE(sub.handler->target<HandlerFn>(), nullptr);
  EXPECT_EQ(*sub.handler->target<HandlerFn>(), &other);
  const Match root = r.match("/y", "");
  ASSERT_EQ(root.kind, Kind::handler);
  EXPECT_EQ(*root.handler->target<HandlerFn>(), &noop);
}

// handle throws std::invalid_argument for a duplicate, an empty pattern, a pattern not starting
// with "/", or an empty Handler.
TEST(Router, RejectsBadRegistrations) {
  Router r;
  r.handle("/x", noop);
  EXPECT_THROW(r.handle("/x", noop), std::invalid_argument);
  EXPECT_THROW(r.handle("", noop), std::invalid_argument);
  EXPECT_THROW(r.handle("example.com/", noop), std::invalid_argument);
  EXPECT_THROW(r.handle("/y", Handler{}), std::invalid_argument);
}

// Empty input becomes "/", and a leading slash is added when missing. Repeated slashes collapse
// and "." segments drop. ".." removes the previous segment but never climbs above root. A trailing
// slash survives, and names like "...", ".a" or one holding a backslash are ordinary segments.
TEST(CleanPath, MatchesGoCleanPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"/abc/", "/abc/"},
      {"/abc//def", "/abc/def"},
      {"//abc//", "/abc/"},
      {"/./", "/"},
      {"/abc/./def", "/abc/def"},
      {"/abc/.", "/abc"},
      {"/abc/./", "/abc/"},
      {"/abc/../def", "/def"},
      {"/abc/def/../../..", "/"},
      {"/abc/def/../../../", "/"},
      {"/../abc", "/abc"},
      {"a/../../b/", "/b/"},
      {"/a/b/c/./../../g", "/a/g"},
      {"/...", "/..."},
      {"/.a/..b/", "/.a/..b/"},
      {"/\\evil", "/\\evil"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << "in: " << in;
}

TEST(RedirectLocation, NeverPointsAtAnotherHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//evil.example", "/evil.example"},
      {"////evil.example/x", "/evil.example/x"},
      {"/\\evil.example", "/%5Cevil.example"},
      {"\\\\evil.example", "/%5C%5Cevil.example"},
      {"//", "/"},
      {"", "/"},
      {"/ok", "/ok"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redirectLocation(in, ""), want) << "in: " << in;
  // Characters already allowed in a query, including '%' escapes, '/' and '?', pass through
  // unchanged.
  EXPECT_EQ(redirectLocation("/p", "a=%41&b=/?c"), "/p?a=%41&b=/?c");
}

}  // namespace
}  // namespace rovel::http
