#pragma once
// A one-shot signal any number of tasks can wait for; firing it twice is harmless.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rovel {

class StopSignal {
 public:
  explicit StopSignal(const boost::asio::any_io_executor& ex) : ch_(ex) {}
  void fire() { ch_.close(); }
  // Returns once fire() has been called (at once if it already was).
  boost::asio::awaitable<void> wait() {
    // A closed channel fails every receive, pending or future.
    (void)co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace rovel
