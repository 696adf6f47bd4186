/*
 * Holds the waits shared by whole and streamed answers. nextAnswer races a request's queue against
 * a timer and reports a message, a timeout or a closed queue. paceBytes asks the tunnel's token
 * bucket for a byte grant and sleeps for the delay it returns, and answerBadStatus writes the 502
 * for refused statuses. Both waits run on the calling coroutine's executor and take the server's
 * mutex only for the tunnelMeta lookup.
 */
#include "relay/forwarding.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <shared_mutex>

#include "core/answers.hpp"
#include "core/server.hpp"

namespace rovel::relay {

namespace asio = boost::asio;
// as_tuple turns errors into values, so a closed channel or a cancelled timer comes back as an
// error code instead of an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<NextAnswer> nextAnswer(PendingRequest& pending, std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // The || operator completes with whichever operation finishes first and cancels the other;
  // variant index 1 means the timer won.
  auto got = co_await (pending.queue.async_receive(use_tuple) || timer.async_wait(use_tuple));
  NextAnswer out;
  if (got.index() == 1) {
    out.kind = NextAnswer::timeout;
    co_return out;
  }
  auto& [ec, msg] = std::get<0>(got);
  // Any receive error, including a closed queue, leaves the default kind closed.
  if (ec) co_return out;  // closed: the tunnel went away
  out.kind = NextAnswer::message;
  out.msg = std::move(msg);
  co_return out;
}

asio::awaitable<void> answerBadStatus(http::Exchange& w, std::int64_t status) {
  co_await http::writeError(w, 502, "Bad Gateway",
                            "tunnel client sent an invalid status code " + std::to_string(status));
}

asio::awaitable<void> paceBytes(Server& s, const std::string& code, std::size_t n) {
  // Zero bytes never touch the bucket or the lock.
  if (n == 0) co_return;
  std::shared_ptr<TokenBucket> limiter;
  {
    std::shared_lock lock(s.mu);
    auto it = s.tunnelMeta.find(code);
    // The shared pointer is copied under the lock, so the bucket stays alive even if the tunnel's
    // metadata is removed concurrently.
    if (it != s.tunnelMeta.end()) limiter = it->second->Limiter;
  }
  if (!limiter) co_return;
  auto wait = limiter->reserve(static_cast<double>(n));
  // No value means the grant exceeds the burst and is not waited for; zero or a negative delay
  // means the bytes are available now.
  if (!wait || wait->count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, *wait);
  // The timer's error code is discarded, so a cancellation just ends the wait early.
  co_await timer.async_wait(use_tuple);
}

}  // namespace rovel::relay
