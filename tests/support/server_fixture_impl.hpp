/*
 * Defines ServerTest::onServer: the task runs on the server's io_context, storeOnServer moves its
 * value into a local optional, and the caller blocks on the future until the task completes.
 */
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace rovel::test {

template <class T>
boost::asio::awaitable<void> storeOnServer(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

template <class T>
T ServerTest::onServer(boost::asio::awaitable<T> task) {
  std::optional<T> out;
  auto done =
      boost::asio::co_spawn(*io_, storeOnServer(std::move(task), &out), boost::asio::use_future);
  done.get();
  return std::move(*out);
}

}  // namespace rovel::test
