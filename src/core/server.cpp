/*
 * Runs the server's life cycle: the constructor registers the public routes, and Start opens the
 * database, runs migrations, marks every stored tunnel offline, spawns the subdomain listener,
 * runs one free-tunnel cleanup pass and spawns the cleanup loop, then builds the public HTTP
 * server around cookieAwareMux, logs the banner and listens. Start then waits for the stop signal
 * and shuts down the public server only. Start must come first: cleanFreeTunnels dereferences dbs
 * without checking it, and publicPort and subdomainPort read 0 until their servers exist.
 * subdomainServer is written under the write lock of mu and read under its read lock;
 * publicServer_ is read without the lock.
 */
#include "core/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/build_info.hpp"
#include "core/http_server.hpp"
#include "core/router.hpp"
#include "core/spawn.hpp"
#include "core/stop_signal.hpp"
#include "db/config_store.hpp"
#include "db/schema.hpp"
#include "db/tunnel_store.hpp"

namespace rovel {

namespace asio = boost::asio;

// The constructor body runs after every member, routes_ included, is initialised, so
// registerRoutes always finds the Router; the TCP port counter starts at cfg.TCPPortStart.
Server::Server(Config c, Logger l, WebFiles files)
    : cfg(std::move(c)),
      log(std::move(l)),
      web(files),
      pwdFile("data/pwd.txt"),
      routes_(std::make_unique<http::Router>()) {
  nextTCPPort = cfg.TCPPortStart;
  registerRoutes();
}

Server::~Server() = default;

// Falls back to kPublicDomain when there is no database yet or the stored domain is empty;
// otherwise drops everything from the first ':', so "host:8080" gives "host".
asio::awaitable<std::string> Server::getServerDomain() {
  std::string domain;
  if (dbs) domain = (co_await db::GetConfig(*dbs))->domain;
  if (domain.empty()) co_return std::string(kPublicDomain);
  co_return domain.substr(0, domain.find(':'));
}

std::uint16_t Server::publicPort() const {
  return publicServer_ ? publicServer_->port() : 0;
}

// The read lock pairs with the write lock in startSubdomainListener, which assigns subdomainServer
// from its own task.
std::uint16_t Server::subdomainPort() const {
  std::shared_lock lock(mu);
  return subdomainServer ? subdomainServer->port() : 0;
}

// A failure is only logged; a pass that deletes nothing logs nothing, and the first pass at
// start-up is tagged "(startup)".
asio::awaitable<void> Server::cleanFreeTunnels(bool startup) {
  auto n = co_await db::CleanOfflineFreeTunnels(*dbs);
  if (!n.ok()) {
    log.printf("CleanOfflineFreeTunnels error: {}", n.error().message);
  } else if (*n > 0 && startup) {
    log.printf("Cleaned up {} offline free- tunnels (startup)", *n);
  } else if (*n > 0) {
    log.printf("Cleaned up {} offline free- tunnels", *n);
  }
}

// Deadlines are absolute and advance by one interval per pass, so time spent cleaning does not
// push later passes back; a pass that overruns makes the next wait end at once. as_tuple keeps a
// timer error from throwing.
asio::awaitable<void> Server::startFreeTunnelCleanupLoop() {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += timing.freeTunnelCleanupInterval;
    ticker.expires_at(next);
    co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await cleanFreeTunnels(false);
  }
}

asio::awaitable<void> Server::runPublicServer() {
  auto st = co_await publicServer_->serve();
  if (!st.ok()) log.printf("HTTP server error: {}", st.error().message);
}

asio::awaitable<void> Server::startSubdomainListener() {
  http::ServerOptions opts;
  opts.headerTimeout = timing.httpHeaderTimeout;
  opts.idleTimeout = timing.httpIdleTimeout;
  opts.bodyLimit = static_cast<std::uint64_t>(cfg.RequestBodyLimit);
  opts.onTaskFailure = [this](std::string_view what) {
    log.printf("subdomain request failed: {}", what);
  };
  auto server = std::make_shared<http::Server>(
      executor, [this](http::Exchange& ex) { return handleSubdomainHost(ex); }, opts);
  {
    // Stored before listen, so subdomainPort may read the server while it is still binding.
    std::unique_lock lock(mu);
    subdomainServer = server;
  }
  log.printf("Subdomain listener started: 127.0.0.1:{} (*.{})", cfg.SubdomainPort,
             cfg.SubdomainBase);
  auto st = server->listen("127.0.0.1", static_cast<std::uint16_t>(cfg.SubdomainPort));
  // serve runs on the server's own executor and is awaited, so this task lasts exactly as long as
  // serve does.
  if (st.ok())
    st = co_await asio::co_spawn(server->executor(), server->serve(), asio::use_awaitable);
  if (!st.ok()) log.printf("Subdomain listener error: {}", st.error().message);
}

asio::awaitable<Status> Server::Start(asio::any_io_executor ex, StopSignal& stop) {
  executor = ex;
  auto opened = co_await db::InitDB(cfg.DatabaseURL);
  if (!opened.ok()) co_return opened.error().wrap("init db");
  dbs = std::move(*opened);
  dbs->cache().startCleanup(executor);

  // Only InitDB aborts Start; the migrations and marking tunnels offline log a warning and
  // start-up continues.
  if (auto st = co_await db::MigrateSubdomainDomainBase(*dbs); !st.ok()) {
    log.printf("Warning: domain_base migration failed: {}", st.error().message);
  }
  if (auto st = co_await db::MigrateUserAccountTable(*dbs); !st.ok()) {
    log.printf("Warning: user_account migration failed: {}", st.error().message);
  }
  // No tunnel is connected in a fresh process, whatever an earlier one left behind.
  if (auto st = co_await db::MarkAllTunnelsOffline(*dbs); !st.ok()) {
    log.printf("Warning: could not mark tunnels offline: {}", st.error().message);
  }

  spawnLogged(executor, startSubdomainListener(), log, "subdomain listener");
  // The first pass runs before any client can connect: a pass running beside admissions
  // could delete a free tunnel created a moment ago, before it is marked online.
  co_await cleanFreeTunnels(true);
  spawnLogged(executor, startFreeTunnelCleanupLoop(), log, "free-tunnel cleanup");

  http::ServerOptions opts;
  opts.headerTimeout = timing.httpHeaderTimeout;
  opts.idleTimeout = timing.httpIdleTimeout;
  opts.bodyLimit = static_cast<std::uint64_t>(cfg.RequestBodyLimit);
  opts.onTaskFailure = [this](std::string_view what) { log.printf("request failed: {}", what); };
  publicServer_ = std::make_shared<http::Server>(
      executor, [this](http::Exchange& e) { return cookieAwareMux(e); }, opts);

  auto domain = co_await getServerDomain();
  log.print(formatBanner(kVersion, domain, cfg.ServerPort, cfg.SubdomainBase, cfg.SubdomainPort));

  // A failed listen is logged and Start still waits for the stop signal, then shuts down the
  // server that never served.
  auto listening = publicServer_->listen("0.0.0.0", static_cast<std::uint16_t>(cfg.ServerPort));
  if (!listening.ok()) {
    log.printf("HTTP server error: {}", listening.error().message);
  } else {
    spawnLogged(publicServer_->executor(), runPublicServer(), log, "HTTP server");
  }

  co_await stop.wait();
  log.print("Shutting down server...");
  // The subdomain listener and the cleanup loop are not stopped here; Start's result is the public
  // server's shutdown status.
  co_return co_await publicServer_->shutdown(timing.shutdownDeadline);
}

// Answers every request with 404 and a JSON error body, whatever its host.
asio::awaitable<void> Server::handleSubdomainHost(http::Exchange& ex) {
  http::Response res;
  res.status = 404;
  res.headers.add("Content-Type", "application/json");
  res.body = "{\"error\":\"Subdomain not found\"}\n";
  co_await ex.respond(std::move(res));
}

}  // namespace rovel
