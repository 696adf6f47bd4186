// The heartbeat of one control channel: a ping frame "hb" and a "ping" message every
// interval; no answer within the pong timeout closes the channel with 4008.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/messages.hpp"
#include "control/session.hpp"
#include "core/server.hpp"

namespace rovel::control {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Settings of zero or less never reach a timer.
std::chrono::seconds positiveSeconds(int64_t v, int64_t fallback) {
  return std::chrono::seconds(v > 0 ? v : fallback);
}

}  // namespace

asio::awaitable<void> runHeartbeat(Server& s, std::shared_ptr<TunnelSession> session) {
  const auto interval = positiveSeconds(s.cfg.HeartbeatPingInterval, 30);
  const auto timeout = positiveSeconds(s.cfg.HeartbeatPongTimeout, 120);
  const auto& conn = *session->conn;
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  asio::steady_timer waiter(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Like a ticker that drops ticks: after a long wait for an answer, the next ping goes out
    // at once and the rhythm starts again from there.
    next = std::max(next + interval, std::chrono::steady_clock::now());
    ticker.expires_at(next);
    auto tick = co_await (session->done.wait() || ticker.async_wait(use_tuple));
    if (tick.index() == 0) co_return;

    // An answer left over from an earlier ping does not count for this one.
    (void)session->answers.try_receive([](boost::system::error_code) {});

    auto pinged = co_await conn.WritePing("hb", s.timing.heartbeatPingDeadline);
    if (!pinged) {
      s.log.printf("Tunnel {}: native ping failed, disconnecting", session->code);
      conn.Close();
      co_return;
    }
    if (!co_await conn.WriteJSON(encode(PingMsg{}))) co_return;

    waiter.expires_after(timeout);
    auto answered = co_await (session->done.wait() || session->answers.async_receive(use_tuple) ||
                              waiter.async_wait(use_tuple));
    if (answered.index() == 0) co_return;
    if (answered.index() == 1) continue;

    s.log.printf("Tunnel {} heartbeat timeout ({}s), disconnecting", session->code,
                 timeout.count());
    auto closed = co_await conn.WriteClose(4008, "Heartbeat timeout", s.timing.closeFrameDeadline);
    (void)closed;
    conn.Close();
    co_return;
  }
}

}  // namespace rovel::control
