#pragma once
// Runs a blocking function on a thread pool and completes on the caller's own executor.
// A plain co_spawn onto the pool would queue the result behind the pool's other work; here
// the result goes straight back through dispatch.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <type_traits>
#include <utility>

namespace rovel::db {

// `fn` runs on `pool`; the token's handler receives its result. The caller's executor is
// kept busy meanwhile, so an io_context waiting on the result does not run out of work.
template <class Fn, class Token>
auto offload(boost::asio::thread_pool& pool, Fn fn, Token&& token) {
  using R = std::invoke_result_t<Fn&>;
  return boost::asio::async_initiate<Token, void(R)>(
      [&pool](auto handler, Fn f) {
        auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(pool, [h = std::move(handler), f = std::move(f), home]() mutable {
          R result = f();
          boost::asio::dispatch(home, [h = std::move(h), r = std::move(result)]() mutable {
            std::move(h)(std::move(r));
          });
        });
      },
      token, std::move(fn));
}

}  // namespace rovel::db
