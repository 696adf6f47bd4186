// The path address of a tunnel: /<CODE>/rest?query asks the client for /rest?query. Decides,
// in order: is it a code at all, is the tunnel reachable only by its subdomain, has the client
// announced a direct address for this visitor, is the tunnel online.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "control/registry.hpp"
#include "core/answers.hpp"
#include "core/patterns.hpp"
#include "core/server.hpp"
#include "core/url_path.hpp"
#include "db/subdomain_store.hpp"
#include "db/tunnel_store.hpp"
#include "relay/p2p_choice.hpp"
#include "relay/visitor_addr.hpp"
#include "util/ascii.hpp"

namespace rovel {

namespace asio = boost::asio;

namespace {

struct SubdomainTarget {
  bool only = false;
  std::string name;
  std::string base;
};

std::string withQuery(std::string path, std::string_view rawQuery) {
  if (!rawQuery.empty()) {
    path += '?';
    path += rawQuery;
  }
  return path;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

asio::awaitable<void> Server::tunnelProxyHandler(http::Exchange& w, std::string rawPath) {
  const auto& r = w.request();
  std::string_view path = rawPath;
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  const std::string code = asciiUpper(http::percentDecode(path.substr(0, slash)).value_or(""));
  if (!isTunnelCode(code)) {
    co_await http::writeHomePage(w, web.homeHTML, false);
    co_return;
  }
  // Forwarded as the visitor sent it: decoding would turn %2F or %3F into a new meaning.
  const std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash);
  const std::string_view rawQuery = r.query();

  SubdomainTarget sd;
  {
    std::shared_lock lock(mu);
    if (auto it = subdomainServices.find(code); it != subdomainServices.end()) {
      sd = {true, it->second.subdomain, it->second.domain_base};
    }
  }
  // Read at most once per request; an unreadable row counts as no row.
  db::TunnelPtr row;
  if (!sd.only) {
    auto found = co_await db::GetTunnel(*dbs, code);
    if (found.ok()) row = *found;
    sd.only = row && row->subdomain_only;
  }
  if (sd.only) {
    if (sd.name.empty()) {
      auto all = co_await db::ListAllSubdomains(*dbs);
      if (all.ok()) {
        auto it = std::find_if(all->begin(), all->end(),
                               [&](const db::UserSubdomain& u) { return u.TunnelCode == code; });
        if (it != all->end()) sd = {true, it->Subdomain, it->DomainBase};
      }
    }
    if (sd.name.empty()) {
      co_await http::writeError(w, 404, "Subdomain-only tunnel",
                                "This tunnel is only accessible via its subdomain URL");
      co_return;
    }
    std::string target =
        "https://" + sd.name + "." + (sd.base.empty() ? cfg.SubdomainBase : sd.base);
    if (!rest.empty() && rest != "/") target += rest;
    co_await http::redirect(w, withQuery(std::move(target), rawQuery), 301);
    co_return;
  }

  w.addAnswerHeader("Set-Cookie", http::freeTunnelCookie(code));
  if (rest.empty()) {
    co_await http::redirect(w, withQuery("/" + code + "/", rawQuery), 301);
    co_return;
  }
  std::string forwardURL = withQuery(std::string(rest), rawQuery);

  std::string publicURL, p2pInfo;
  {
    std::shared_lock lock(mu);
    if (auto it = tunnelMeta.find(code); it != tunnelMeta.end()) {
      publicURL = it->second->PublicURL;
      p2pInfo = it->second->P2PInfo;
    }
  }
  // Not subdomain-only, so the row was read above.
  if (p2pInfo.empty() && row) {
    if (row->p2p_info) p2pInfo = *row->p2p_info;
    if (row->public_url) publicURL = *row->public_url;
  }
  if (!p2pInfo.empty()) {
    const std::string visitor = relay::getVisitorIP(r.remoteAddr, r.headers);
    const bool v6 = relay::isIPv6Addr(visitor);
    auto choice = relay::chooseP2PURL(p2pInfo, v6);
    if (choice.offered) {
      const char* family = v6 ? "IPv6" : "IPv4";
      log.printf("[P2P-REDIRECT] code={} visitorIP={} isIPv6={} (source=memory)", code, visitor,
                 v6);
      std::string target = std::string(trimTrailingSlashes(choice.url)) + forwardURL;
      if (!choice.url.empty() && http::isSafeHeaderValue(target)) {
        log.printf("[P2P-REDIRECT] code={} redirecting {} visitor to {}", code, family, target);
        co_await http::redirect(w, std::move(target), 302);
        co_return;
      }
      log.printf("[P2P-REDIRECT] code={} no matching P2P URL for {} visitor, using relay", code,
                 family);
    }
  } else if (!publicURL.empty()) {
    std::string target = std::string(trimTrailingSlashes(publicURL)) + forwardURL;
    if (http::isSafeHeaderValue(target)) {
      co_await http::redirect(w, std::move(target), 302);
      co_return;
    }
  }

  if (auto conn = control::lookupTunnel(*this, code)) {
    // Visitor WebSockets are relayed as plain requests until the WebSocket relay exists.
    co_await forwardHTTPRequest(w, std::move(conn), code, std::move(forwardURL), "relay", true);
    co_return;
  }
  co_await http::writeError(w, 502, "Tunnel offline", "tunnel " + code + " is currently offline");
}

}  // namespace rovel
