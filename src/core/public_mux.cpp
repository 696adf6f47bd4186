// The public port's top handler. A visitor of a free tunnel whose page asks for an absolute
// path (/style.css) has lost the tunnel's prefix; the cookie the path entry set tells which
// tunnel the request belongs to, and it is sent back there. Everything else goes through
// the route table.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/answers.hpp"
#include "core/cookies.hpp"
#include "core/patterns.hpp"
#include "core/router.hpp"
#include "core/routes.hpp"
#include "core/server.hpp"
#include "core/url_path.hpp"
#include "util/ascii.hpp"

namespace rovel {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> badRequest(http::Exchange& w) {
  http::Response res;
  res.status = 400;
  res.headers.add("Content-Type", "text/plain; charset=utf-8");
  res.headers.add("Connection", "close");
  res.body = "400 Bad Request";
  (void)co_await w.respond(std::move(res));
}

}  // namespace

std::string Server::getActiveFreeTunnelCode(const http::Request& r) {
  auto cookie = http::cookieValue(r.headers, http::kFreeTunnelCookie);
  if (!cookie || cookie->empty()) return {};
  std::string code = asciiUpper(*cookie);
  if (!isTunnelCode(code)) return {};
  std::shared_lock lock(mu);
  return activeTunnels.contains(code) ? code : std::string();
}

asio::awaitable<void> Server::cookieAwareMux(http::Exchange& w) {
  const auto& r = w.request();
  const std::string_view rawPath = r.path();
  // Only origin-form targets name a path on this server.
  auto path = rawPath.starts_with('/') ? http::percentDecode(rawPath) : std::nullopt;
  if (!path) {
    co_await badRequest(w);
    co_return;
  }

  auto admin = http::cookieValue(r.headers, http::kAdminCookie);
  if (!admin || admin->empty()) {
    std::string code = getActiveFreeTunnelCode(r);
    if (!code.empty() && !isRovelInternalPath(*path)) {
      std::string_view p = *path;
      p.remove_prefix(1);
      if (isTunnelCode(asciiUpper(p.substr(0, p.find('/'))))) {
        co_await tunnelProxyHandler(w, std::string(rawPath));
      } else {
        co_await tunnelProxyHandler(w, "/" + code + std::string(rawPath));
      }
      co_return;
    }
  }

  auto m = routes_->match(*path, r.query());
  if (m.kind == http::Match::Kind::handler) {
    co_await (*m.handler)(w);
  } else if (m.kind == http::Match::Kind::redirect) {
    co_await http::redirect(w, std::move(m.location), m.status);
  } else {
    co_await http::writeError(w, 404, "not found");
  }
}

asio::awaitable<void> Server::indexHandler(http::Exchange& w) {
  const auto& r = w.request();
  std::string host = asciiLower(r.headers.get("Host"));
  host.erase(std::min(host.find(':'), host.size()));
  const std::string suffix = "." + asciiLower(cfg.SubdomainBase2);
  if (host.size() > suffix.size() && host.ends_with(suffix)) {
    const std::string label = host.substr(0, host.size() - suffix.size());
    if (label != "www" && label != "t" && matchesSubdomainPattern(label)) {
      co_await handleSubdomainHost(w);
      co_return;
    }
  }
  if (r.path() != "/") {
    co_await tunnelProxyHandler(w, std::string(r.path()));
    co_return;
  }
  co_await http::writeHomePage(w, web.homeHTML, true);
}

}  // namespace rovel
