// Control channels against a running server: how fast tunnels are admitted and how much
// memory the server spends per connected tunnel.
//
//   rovel-bench-control --port P --pid SERVER_PID [--tunnels N] [--concurrency C]
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/tunnel_client.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// State shared by every admission coroutine and by main. All of it runs on the one io_context
// thread that main drives, so the counters are plain ints. inFlight counts admissions started but
// not yet answered. clients owns each admitted tunnel, so the tunnel stays connected until main
// aborts it.
struct Shared {
  int port = 0;
  int admitted = 0;
  int failed = 0;
  int inFlight = 0;
  std::vector<std::unique_ptr<rovel::client::TunnelClient>> clients;
};

// Takes the VmRSS line from /proc/PID/status, in KiB. strtol skips the spaces after the
// six-character prefix and stops at " kB". Returns -1 when the file can't be read or has no such
// line.
long rssKiB(int pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Keeps a tunnel alive: answers heartbeats until the connection ends.
asio::awaitable<void> keepAlive(rovel::client::TunnelClient* c) {
  // TunnelClient answers heartbeats inside next(), so this loop only has to keep reading and drop
  // every event until eof or a failed read.
  for (;;) {
    auto ev = co_await c->next();
    if (!ev || ev->kind == rovel::client::Event::Kind::eof) co_return;
  }
}

asio::awaitable<void> admitOne(Shared* s, int i) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_unique<rovel::client::TunnelClient>(ex);
  rovel::client::TunnelOptions o;
  o.ws.port = static_cast<std::uint16_t>(s->port);
  // A zero-padded index gives each tunnel its own client id: i = 42 gives "bench-client-000042".
  o.clientId = fmt::format("bench-client-{:06d}", i);
  auto answer = co_await c->connect(o);
  // A tunnel counts as admitted only when the upgrade was accepted and the first message parsed as
  // a JSON object. Because of short-circuiting, the greeting is read only after an accepted
  // upgrade.
  bool ok = answer && answer->accepted && (co_await c->readGreeting()).ok();
  // The slot is freed as soon as the answer is known, before keepAlive runs. So the concurrency
  // cap limits pending admissions, not live tunnels.
  --s->inFlight;
  if (!ok) {
    ++s->failed;
    co_return;
  }
  ++s->admitted;
  // The raw pointer is taken before the move. The vector owns the client from here on, and
  // keepAlive keeps reading from it until main aborts it.
  auto* raw = c.get();
  s->clients.push_back(std::move(c));
  co_await keepAlive(raw);
}

asio::awaitable<void> admitAll(Shared* s, int n, int concurrency) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (int i = 0; i < n; ++i) {
    // Polls every millisecond for a free slot. With concurrency 50, at most 50 admissions are
    // outstanding at once.
    while (s->inFlight >= concurrency) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    ++s->inFlight;
    asio::co_spawn(ex, admitOne(s, i), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, pid = 0, tunnels = 1000, concurrency = 50;
  // Flags are read in pairs. An unknown flag is skipped along with its value, and a last flag
  // without a value is ignored. atoi gives 0 for non-numbers, so a bad --port or --pid ends at the
  // usage message.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--port")
      port = v;
    else if (a == "--pid")
      pid = v;
    else if (a == "--tunnels")
      tunnels = v;
    else if (a == "--concurrency")
      concurrency = v;
  }
  if (port == 0 || pid == 0) {
    fmt::print(stderr,
               "usage: rovel-bench-control --port P --pid SERVER_PID [--tunnels N] "
               "[--concurrency C]\n");
    return 2;
  }
  asio::io_context io(1);
  Shared s;
  s.port = port;
  // The baseline is read before any tunnel is opened.
  long before = rssKiB(pid);
  auto started = Clock::now();
  asio::co_spawn(io, admitAll(&s, tunnels, concurrency), asio::detached);
  while (s.admitted + s.failed < tunnels) io.run_for(std::chrono::milliseconds(10));
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Let the server finish its per-admission database writes before measuring.
  auto settle = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < settle) io.run_for(std::chrono::milliseconds(50));
  long after = rssKiB(pid);

  fmt::print("tunnels admitted: {} (failed {}), concurrency {}\n", s.admitted, s.failed,
             concurrency);
  fmt::print("admission: {:.2f} s, {:.0f} tunnels/s\n", seconds, s.admitted / seconds);
  fmt::print("server RSS: {} KiB before, {} KiB after: {:.1f} KiB per connected tunnel\n", before,
             after, s.admitted ? double(after - before) / s.admitted : 0.0);
  // Aborting makes each keepAlive read end. The short run lets those coroutines finish before the
  // clients are destroyed.
  for (auto& c : s.clients) c->abort();
  io.run_for(std::chrono::milliseconds(500));
  return s.failed == 0 ? 0 : 1;
}
