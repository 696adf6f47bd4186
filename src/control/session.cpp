// The session loop: reads the client's messages one at a time, in arrival order, and hands
// each to its consumer. Sends into other tasks' queues never wait, so a visitor that stopped
// listening cannot stall the channel.
#include "control/session.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "control/messages.hpp"
#include "control/session_handlers.hpp"
#include "core/server.hpp"
#include "core/spawn.hpp"
#include "relay/pending_request.hpp"
#include "streams/stream_types.hpp"

namespace rovel::control {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Answers are routed only to requests of this tunnel: a client must not answer another
// tenant's visitors.
void routeResponse(Server& s, const TunnelSession& session, const std::string& id,
                   ClientMessage msg) {
  if (id.size() <= session.code.size() || !id.starts_with(session.code) ||
      id[session.code.size()] != '-') {
    return;
  }
  std::shared_lock lock(s.mu);
  auto it = s.pendingReqs.find(id);
  if (it != s.pendingReqs.end() &&
      !it->second->queue.try_send(boost::system::error_code{}, std::move(msg))) {
    it->second->overflowed.store(true);
  }
}

void routeWsData(Server& s, const TunnelSession& session, WsDataMsg msg) {
  std::shared_ptr<WsProxyQueue> queue;
  {
    std::shared_lock lock(s.mu);
    auto byCode = s.wsProxyChannels.find(session.code);
    if (byCode == s.wsProxyChannels.end()) return;
    auto it = byCode->second.find(msg.streamId);
    if (it == byCode->second.end()) return;
    queue = it->second;
  }
  // A queue closed meanwhile refuses the message, which is what we want.
  (void)queue->ch.try_send(boost::system::error_code{},
                           WsProxyMsg{msg.msgType, std::move(msg.data)});
}

void streamOpened(Server& s, const TunnelSession& session, const std::string& streamID) {
  std::unique_lock lock(s.mu);
  auto byCode = s.tcpReadyEvents.find(session.code);
  if (byCode == s.tcpReadyEvents.end()) return;
  auto it = byCode->second.find(streamID);
  if (it == byCode->second.end()) return;
  it->second->fire();
  byCode->second.erase(it);
  if (byCode->second.empty()) s.tcpReadyEvents.erase(byCode);
}

void streamClosed(Server& s, const TunnelSession& session, const std::string& streamID) {
  std::unique_lock lock(s.mu);
  if (auto byCode = s.tcpStreams.find(session.code); byCode != s.tcpStreams.end()) {
    if (auto it = byCode->second.find(streamID); it != byCode->second.end()) {
      if (it->second->CloseConn) it->second->CloseConn();
      byCode->second.erase(it);
    }
  }
  if (auto byCode = s.wsProxyChannels.find(session.code); byCode != s.wsProxyChannels.end()) {
    if (auto it = byCode->second.find(streamID); it != byCode->second.end()) {
      it->second->ch.close();
      byCode->second.erase(it);
    }
  }
}

asio::awaitable<void> refuseSubdomainRegister(Server& s, const TunnelSession& session) {
  SubdomainErrorMsg m;
  m.message =
      "Subdomain registration requires a registered user token. Please use --key TOKEN to "
      "connect. Free tunnels no longer support subdomain registration.";
  auto st = co_await session.conn->WriteJSON(encode(m));
  (void)st;
  s.log.printf("Tunnel {}: rejected legacy subdomain_register (use token instead)", session.code);
}

// One message; false ends the session.
asio::awaitable<bool> dispatch(Server& s, TunnelSession& session, ClientMessage msg) {
  if (std::holds_alternative<PongMsg>(msg)) {
    (void)session.answers.try_send(boost::system::error_code{});
  } else if (auto id = responseId(msg)) {
    // The id views into the message, which moves into the queue.
    std::string key(*id);
    routeResponse(s, session, key, std::move(msg));
  } else if (auto* m = std::get_if<WsDataMsg>(&msg)) {
    routeWsData(s, session, std::move(*m));
  } else if (auto* m = std::get_if<TcpOpenedMsg>(&msg)) {
    streamOpened(s, session, m->streamId);
  } else if (auto* m = std::get_if<TcpCloseMsg>(&msg)) {
    streamClosed(s, session, m->streamId);
  } else if (auto* m = std::get_if<ClientInfoMsg>(&msg)) {
    co_await handleClientInfo(s, session, std::move(*m));
  } else if (auto* m = std::get_if<P2PInfoMsg>(&msg)) {
    co_return co_await handleP2PInfo(s, session, std::move(*m));
  } else if (auto* m = std::get_if<TcpRegisterMsg>(&msg)) {
    co_await handleTcpRegister(s, session, std::move(*m));
  } else if (std::holds_alternative<SubdomainRegisterMsg>(msg)) {
    co_await refuseSubdomainRegister(s, session);
  }
  co_return true;
}

asio::awaitable<void> readLoop(Server& s, std::shared_ptr<TunnelSession> session) {
  auto ws = session->conn->Conn;
  const auto window = s.timing.controlReadDeadline;
  for (;;) {
    auto msg = co_await ws->read();
    if (!msg) co_return;
    ws->setReadDeadline(Clock::now() + window);
    // Binary messages carry TCP stream data; no stream can be open before the TCP relay
    // exists, so there is nobody to deliver them to.
    if (msg->binary) continue;
    auto decoded = decodeClientMessage(msg->data);
    if (!decoded) continue;
    if (!co_await dispatch(s, *session, std::move(*decoded))) co_return;
  }
}

}  // namespace

asio::awaitable<void> runSession(Server& s, std::shared_ptr<TunnelSession> session) {
  auto ws = session->conn->Conn;
  const auto window = s.timing.controlReadDeadline;
  std::weak_ptr<TunnelSession> weak = session;
  ws->onControl([weak, window](WsControl kind, std::string_view) {
    auto sp = weak.lock();
    if (!sp || kind == WsControl::close) return;
    sp->conn->Conn->setReadDeadline(Clock::now() + window);
    if (kind == WsControl::pong) (void)sp->answers.try_send(boost::system::error_code{});
  });
  ws->setReadDeadline(Clock::now() + window);
  spawnLogged(ws->executor(), runHeartbeat(s, session), s.log, "heartbeat");

  try {
    co_await readLoop(s, session);
  } catch (const std::exception& e) {
    s.log.printf("Tunnel {}: session failed: {}", session->code, e.what());
  }
  ws->onControl(nullptr);
  co_await disconnect(s, std::move(session));
}

}  // namespace rovel::control
