#pragma once
// All live state of the process: the tunnel registry, per-tunnel counters, requests waiting
// for answers, streams, port and subdomain tables, sessions and event subscribers. One
// reader-writer lock guards every map; never co_await while holding it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/timing.hpp"
#include "core/tunnel_metadata.hpp"
#include "util/keyed_lock.hpp"
#include "util/result.hpp"

namespace rovel {

namespace db {
class Db;
}
namespace http {
class Server;
class Exchange;
class Router;
struct Request;
}  // namespace http
namespace control {
struct ResponseHeader;
}

class StopSignal;

// Defined by the subsystems that own them; the Server only keeps them in its maps.
struct TunnelConn;
struct PendingRequest;
struct SSEClient;
struct TCPStream;
struct ReadySignal;
struct PortListener;
struct SharedTCPListener;
struct WsProxyQueue;

struct AdminSession {
  double CreatedAt = 0;  // seconds since the epoch, of creation or the last slide
  std::string Email;
  bool IsAdmin = false;
};

struct TCPService {
  int64_t local_port = 0;
  int64_t public_port = 0;
  std::string name;
  std::string routing;  // "subdomain" or "range"
};

struct SubdomainService {
  std::string subdomain;
  std::string domain_base;
  int64_t local_port = 0;
  std::string subdomain_url;
  bool tcp_default = false;
  bool disconnecting = false;  // inside the grace period after a disconnect
};

// The ten web files, as compiled into the program.
struct WebFiles {
  std::string_view homeHTML, adminHTML, skillMD, langJS, logoSVG, faviconICO, robotsTXT, sitemapXML,
      privacyHTML, termsHTML;
};

template <class V>
using ByCode = std::unordered_map<std::string, V>;

class Server {
 public:
  Server(Config cfg, Logger log, WebFiles files);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the start-up sequence, serves until `stop` fires, then shuts the public HTTP server
  // down gracefully. Returns the database error ("init db: ...") or the shutdown's result.
  boost::asio::awaitable<Status> Start(boost::asio::any_io_executor ex, StopSignal& stop);

  // Deletes offline free tunnels every cleanup interval (Start runs the first pass); never
  // returns.
  boost::asio::awaitable<void> startFreeTunnelCleanupLoop();
  // The loopback listener for subdomain hosts; returns when it cannot serve.
  boost::asio::awaitable<void> startSubdomainListener();

  // The public domain without port, from the stored settings, else the built-in one.
  boost::asio::awaitable<std::string> getServerDomain();

  // ---- Route table (src/core) ----
  // The public port's top handler: the free-tunnel diversion, then the route table.
  boost::asio::awaitable<void> cookieAwareMux(http::Exchange& w);
  // The live free tunnel a request's cookie names, or "".
  std::string getActiveFreeTunnelCode(const http::Request& r);
  // Whatever no other route takes: subdomain hosts, path addresses, the home page.
  boost::asio::awaitable<void> indexHandler(http::Exchange& w);
  boost::asio::awaitable<void> handleSubdomainHost(http::Exchange& ex);

  // ---- Public HTTP relay (src/relay) ----
  // The path address /<CODE>/...; `rawPath` is the request path as sent (the diversion
  // passes one with the code put in front).
  boost::asio::awaitable<void> tunnelProxyHandler(http::Exchange& w, std::string rawPath);
  // Carries the request through the tunnel `ws` and writes the client's answer.
  boost::asio::awaitable<void> forwardHTTPRequest(http::Exchange& w, std::shared_ptr<TunnelConn> ws,
                                                  std::string code, std::string urlPath,
                                                  std::string routingMode, bool isFreeTunnel);
  boost::asio::awaitable<void> writeHTTPResponse(
      http::Exchange& w, int statusCode, const std::vector<control::ResponseHeader>& respHeaders,
      std::string body, bool isFreeTunnel);
  void updateResponseStats(const std::string& code, int64_t reqSize, int64_t respSize);

  // `/ws`: admits a tunnel client, then runs its control channel until it ends.
  boost::asio::awaitable<void> websocketHandler(http::Exchange& ex);

  // Publishes a live event to the console's subscribers; never waits.
  void broadcastSSE(std::string_view event, std::string payloadJson);

  // Bound ports once listening (0 before): tests bind port 0 and read them back.
  std::uint16_t publicPort() const;
  std::uint16_t subdomainPort() const;

  const Config cfg;
  std::unique_ptr<db::Db> dbs;
  const Logger log;
  const WebFiles web;
  Timing timing;
  boost::asio::any_io_executor executor;

  mutable std::shared_mutex mu;
  ByCode<std::shared_ptr<TunnelConn>> activeTunnels;
  ByCode<std::shared_ptr<TunnelMetadata>> tunnelMeta;
  std::unordered_map<std::string, std::shared_ptr<PendingRequest>> pendingReqs;
  std::unordered_map<std::string, AdminSession> adminSessions;
  std::unordered_set<std::string> oauthStates;
  std::set<std::shared_ptr<SSEClient>> sseClients;
  ByCode<std::unordered_map<std::string, std::shared_ptr<TCPStream>>> tcpStreams;
  ByCode<std::unordered_map<std::string, std::shared_ptr<ReadySignal>>> tcpReadyEvents;
  ByCode<std::vector<TCPService>> tcpServices;
  std::map<int64_t, std::string> tcpPortMap;
  std::map<int64_t, std::shared_ptr<PortListener>> tcpListeners;
  int64_t nextTCPPort = 0;
  std::unordered_map<std::string, std::string> subdomainMap;  // subdomainKey -> code
  ByCode<SubdomainService> subdomainServices;
  std::shared_ptr<http::Server> subdomainServer;
  std::map<int64_t, std::set<std::string>> subdomainTCPPorts;
  std::unordered_map<std::string, std::set<int64_t>> subdomainPortOwner;
  std::map<int64_t, std::shared_ptr<SharedTCPListener>> sharedTCPListeners;
  ByCode<std::unordered_map<std::string, std::shared_ptr<WsProxyQueue>>> wsProxyChannels;
  const std::string pwdFile;

  // Serialises what must not interleave for one tunnel (admission, disconnect), keyed
  // "code:<CODE>", and the first use of a client id or subdomain token.
  KeyedLock tunnelLocks;

 private:
  boost::asio::awaitable<void> cleanFreeTunnels(bool startup);
  boost::asio::awaitable<void> runPublicServer();
  void registerRoutes();

  std::unique_ptr<http::Router> routes_;

  std::shared_ptr<http::Server> publicServer_;
};

// The banner logged at start-up (one entry; begins with a line break).
std::string formatBanner(std::string_view version, std::string_view domain, int64_t serverPort,
                         std::string_view subdomainBase, int64_t subdomainPort);

// Loads the ten web files; on a missing one returns its fatal message.
Result<WebFiles> loadWebFiles();

}  // namespace rovel
