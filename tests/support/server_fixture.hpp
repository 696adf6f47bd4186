#pragma once
// The real Server in this process on a fresh database, serving loopback ports chosen by the
// kernel; its log lines are captured. Tests reach it over real sockets and may inspect its
// state under its lock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/server.hpp"
#include "core/stop_signal.hpp"
#include "run_sync.hpp"

namespace rovel::test {

class ServerTest : public ::testing::Test {
 protected:
  ~ServerTest() override;
  void TearDown() override;

  // Starts the server; `tweak` may change the configuration and timing first.
  void startServer(const std::function<void(Config&, Timing&)>& tweak = {});

  Server& server() { return *server_; }
  int port() const { return port_; }
  const std::string& dbURL() const { return url_; }

  std::string query(const std::string& sql);
  void sql(const std::string& statement);
  // Runs a coroutine on the server's own io_context and waits for it.
  template <class T>
  T onServer(boost::asio::awaitable<T> task);

  std::vector<std::string> logLines();
  // The first log line containing `text`, waiting up to `timeout` for it.
  std::optional<std::string> waitForLog(
      const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Polls `cond` until it holds or the timeout passes.
  static bool eventually(const std::function<bool()>& cond,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  void stopServer();

  std::string url_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<StopSignal> stop_;
  std::vector<std::thread> threads_;
  std::mutex startMu_;
  std::condition_variable startCv_;
  bool startReturned_ = false;
  int port_ = 0;

  std::mutex logMu_;
  std::condition_variable logCv_;
  std::vector<std::string> lines_;
};

template <class T>
T ServerTest::onServer(boost::asio::awaitable<T> task) {
  std::optional<T> out;
  auto done =
      boost::asio::co_spawn(*io_, storeResult(std::move(task), &out), boost::asio::use_future);
  done.get();
  return std::move(*out);
}

}  // namespace rovel::test
