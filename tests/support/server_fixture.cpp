/*
 * Runs the real Server inside the test process. startServer creates a fresh database, spawns
 * Server::Start on a two-thread io_context and polls until a public port is known. stopServer
 * fires the stop signal, waits for Start to return, stops the threads and destroys the pieces in a
 * fixed order. Log lines are gathered under logMu_ so tests can wait on them and failed tests
 * print them.
 */
#include "server_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <cstdio>

#include "core/stop_signal.hpp"
#include "db/db.hpp"
#include "pg.hpp"

namespace rovel::test {

namespace asio = boost::asio;

namespace {

// The status Start returns is discarded; the fixture only learns that Start finished, through the
// co_spawn completion handler.
asio::awaitable<void> runStart(Server* server, asio::any_io_executor ex, StopSignal* stop) {
  auto st = co_await server->Start(ex, *stop);
  (void)st;
}

}  // namespace

ServerTest::~ServerTest() {
  stopServer();
}

void ServerTest::TearDown() {
  // The server's own account of a failed test.
  if (HasFailure()) {
    for (const auto& line : logLines()) std::fputs(line.c_str(), stderr);
  }
  stopServer();
}

void ServerTest::startServer(const std::function<void(Config&, Timing&)>& tweak) {
  url_ = createDatabase();
  Config cfg = DefaultConfig();
  cfg.DatabaseURL = url_;
  // Port 0 lets the kernel pick free ports so concurrent test runs do not collide; the chosen
  // public port is read back once the server listens.
  cfg.ServerPort = 0;
  cfg.SubdomainPort = 0;
  Timing timing;
  if (tweak) tweak(cfg, timing);
  Logger log([this](std::string_view line) {
    std::lock_guard lock(logMu_);
    lines_.emplace_back(line);
    logCv_.notify_all();
  });
  server_ = std::make_unique<Server>(cfg, log, WebFiles{});
  server_->timing = timing;
  // The concurrency hint of 2 matches the two threads started below that run this context.
  io_ = std::make_unique<asio::io_context>(2);
  stop_ = std::make_unique<StopSignal>(io_->get_executor());
  asio::co_spawn(*io_, runStart(server_.get(), io_->get_executor(), stop_.get()),
                 [this](std::exception_ptr) {
                   std::lock_guard lock(startMu_);
                   startReturned_ = true;
                   startCv_.notify_all();
                 });
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_->run(); });
  ASSERT_TRUE(eventually([this] { return server_->publicPort() != 0; }, std::chrono::seconds(15)))
      << "the server did not start listening";
  port_ = server_->publicPort();
}

void ServerTest::stopServer() {
  // stopServer runs from both TearDown and the destructor; the second call finds server_ already
  // reset and returns here.
  if (!server_) return;
  // Sessions end when their clients have gone; give them a moment to record it.
  eventually(
      [this] {
        std::shared_lock lock(server_->mu);
        return server_->activeTunnels.empty();
      },
      std::chrono::seconds(5));
  stop_->fire();
  {
    std::unique_lock lock(startMu_);
    // Bounded wait: if Start never returns, teardown still proceeds after 15 s.
    startCv_.wait_for(lock, std::chrono::seconds(15), [this] { return startReturned_; });
  }
  io_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // The database workers are joined first, so nothing completes into a dying io_context;
  // the channel and the server's listeners go before the io_context that serves them, and
  // the suspended tasks last, with it.
  server_->dbs.reset();
  stop_.reset();
  server_.reset();
  io_.reset();
}

std::string ServerTest::query(const std::string& statement) {
  return querySQL(url_, statement);
}

void ServerTest::sql(const std::string& statement) {
  execSQL(url_, statement);
}

std::vector<std::string> ServerTest::logLines() {
  std::lock_guard lock(logMu_);
  return lines_;
}

std::optional<std::string> ServerTest::waitForLog(const std::string& text,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(logMu_);
  std::optional<std::string> found;
  // Every wakeup rescans all captured lines, so a line logged before this call also satisfies the
  // wait.
  logCv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool ServerTest::eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace rovel::test
