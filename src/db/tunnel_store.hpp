#pragma once
// The durable side of tunnels: table `tunnel`, its event log and its TCP port mappings.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace rovel::db {

// One `tunnel` row. Optional members are NULL columns.
struct TunnelRecord {
  std::string id;
  std::string name;
  std::string code;
  std::optional<int64_t> local_port;
  std::optional<std::string> local_host;
  std::optional<std::string> auth_token;
  std::optional<std::string> client_id;
  std::string status;
  std::optional<std::string> public_url;
  std::optional<std::string> p2p_info;
  std::string description;
  int64_t total_bytes_in = 0;
  int64_t total_bytes_out = 0;
  int64_t total_connections = 0;
  std::optional<std::string> expires_at;
  bool subdomain_only = false;
  std::string created_at;
  std::string updated_at;
};

// Shared with the cache: read-only. Null means "no such tunnel".
using TunnelPtr = std::shared_ptr<const TunnelRecord>;

struct TunnelLogEntry {
  std::string id;
  std::string action;
  std::string message;
  std::optional<std::string> ip;
  int64_t bytes_in = 0;
  int64_t bytes_out = 0;
  std::string created_at;
};

struct TCPPortMapping {
  int64_t LocalPort = 0;
  int64_t PublicPort = 0;
  std::string Name;
};

// The free-tunnel validity and the log retention.
inline constexpr int64_t kFreeTunnelSeconds = 86400;
inline constexpr int kTunnelLogKeep = 100;
// Client ids shorter than this cannot name a free tunnel.
inline constexpr std::size_t kMinClientIDLength = 8;

boost::asio::awaitable<Result<std::vector<TunnelRecord>>> ListTunnels(Db& db);
boost::asio::awaitable<Result<TunnelPtr>> GetTunnel(Db& db, std::string code);
boost::asio::awaitable<Result<TunnelPtr>> GetTunnelByToken(Db& db, std::string token);
boost::asio::awaitable<Result<TunnelPtr>> GetTunnelByClientID(Db& db, std::string clientID);
boost::asio::awaitable<Result<TunnelRecord>> CreateTunnel(Db& db, std::string name,
                                                          std::string description,
                                                          std::string authToken);
// Refuses a client id shorter than kMinClientIDLength.
boost::asio::awaitable<Result<TunnelRecord>> CreateTunnelForClient(Db& db, std::string clientID);
boost::asio::awaitable<Result<TunnelPtr>> ResetTunnelForClient(Db& db, std::string clientID);
boost::asio::awaitable<Result<bool>> DeleteTunnel(Db& db, std::string id);
// Every tunnel "offline": run once at start-up, before serving.
boost::asio::awaitable<Status> MarkAllTunnelsOffline(Db& db);
boost::asio::awaitable<Status> UpdateTunnelStatus(Db& db, std::string code, std::string status);
boost::asio::awaitable<Status> UpdateTunnelClientInfo(Db& db, std::string code, int64_t localPort,
                                                      std::string localHost);
// p2pInfo nullopt writes NULL; publicURL nullopt leaves public_url as it is.
boost::asio::awaitable<Status> UpdateTunnelP2PInfo(Db& db, std::string code,
                                                   std::optional<std::string> p2pInfo,
                                                   std::optional<std::string> publicURL);
// Adds to the totals, saturating at the 32-bit column maximum.
boost::asio::awaitable<Status> UpdateTunnelTraffic(Db& db, std::string code, int64_t bytesIn,
                                                   int64_t bytesOut, int64_t connections);
boost::asio::awaitable<Status> ResetTunnelTraffic(Db& db, std::string code);
boost::asio::awaitable<Status> AddLog(Db& db, std::string tunnelID, std::string action,
                                      std::string message, std::string ip, int64_t bytesIn,
                                      int64_t bytesOut);
boost::asio::awaitable<Result<std::vector<TunnelLogEntry>>> GetLogs(Db& db, std::string tunnelID,
                                                                    int limit);
boost::asio::awaitable<Result<std::vector<TCPPortMapping>>> GetTCPPorts(Db& db, std::string code);
boost::asio::awaitable<Status> SaveTCPPort(Db& db, std::string code, int64_t localPort,
                                           int64_t publicPort, std::string name);
boost::asio::awaitable<Result<int64_t>> CleanOfflineFreeTunnels(Db& db);

}  // namespace rovel::db
