// rovel-server: the tunnel server process. Configuration comes from the environment only.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstring>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/server.hpp"
#include "core/stop_signal.hpp"

namespace asio = boost::asio;

namespace {

// Documentation only: the defaults it lists are not read from here.
const char* kUsage = R"(Usage: rovel-server

The rovel tunnel server. It takes no arguments: every setting comes from the environment.

  DATABASE_URL             PostgreSQL URL (default postgres://rovel@127.0.0.1:5432/rovel?sslmode=disable)
  SERVER_PORT              public HTTP port on all interfaces (default 6639)
  SUBDOMAIN_PORT           loopback HTTP port for subdomain hosts (default 6640)
  SUBDOMAIN_BASE           standard subdomain base (default t.rovel.example)
  SUBDOMAIN_BASE2          short subdomain base (default rovel.example)
  TLS_CERT_FILE            PEM certificate for TLS on shared TCP ports (default none)
  TLS_KEY_FILE             its private key (default none)
  TCP_PORT_START           first public TCP port of the range (default 7000)
  TCP_PORT_END             last public TCP port of the range (default 7999)
  HEARTBEAT_PING_INTERVAL  seconds between heartbeat pings (default 30)
  HEARTBEAT_PONG_TIMEOUT   seconds to wait for a heartbeat answer (default 120)
  DUPLICATE_PROBE_TIMEOUT  seconds to wait when probing a duplicate connection (default 10)

SIGINT or SIGTERM stops it gracefully (requests in progress get up to 10 seconds).
)";

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      // The set below holds only SIGINT and SIGTERM, so this branch only names other signals if
      // the function is reused.
      return strsignal(sig);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Only argv[1] is inspected; any argument at all stops before the config is read, so the usage
  // text doubles as the error for stray arguments.
  if (argc > 1) {
    std::string_view a = argv[1];
    bool help = a == "-h" || a == "--help" || a == "help";
    (help ? std::cout : std::cerr) << kUsage;
    return help ? 0 : 2;
  }
  rovel::Config cfg = rovel::DefaultConfig();
  rovel::Logger log;
  log.print("Starting rovel tunnel server...");
  rovel::validateConfig(cfg, log);

  // A failure to load the web files ends the process with status 1 before the io_context or any
  // listener exists.
  auto files = rovel::loadWebFiles();
  if (!files.ok()) {
    log.print(files.error().message);
    return 1;
  }

  asio::io_context io;
  rovel::Server server(cfg, log, *files);
  rovel::StopSignal stop(io.get_executor());

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    // An error code means the wait was aborted rather than a signal arriving, so nothing is fired.
    if (ec) return;
    log.printf("Received signal: {}, shutting down...", signalName(sig));
    stop.fire();
    // The set stays registered, so later signals are caught and never end the process.
  });

  std::promise<rovel::Status> done;
  // The completion handler turns an escaped std::exception into an error Status and fulfils the
  // promise that the main thread waits on.
  asio::co_spawn(io, server.Start(io.get_executor(), stop),
                 [&](const std::exception_ptr& e, rovel::Status st) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& err) {
                       st = rovel::makeError(err.what());
                     }
                   }
                   done.set_value(std::move(st));
                 });

  // hardware_concurrency may report 0, so at least one thread runs the io_context.
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  // These threads are never joined; the process leaves through std::_Exit, which runs no
  // destructors, so their still-joinable std::thread objects are never destroyed.
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&io] { io.run(); });
  // Blocks the main thread until Start completes, on whichever pool thread that happens.
  auto st = done.get_future().get();
  // An error is only logged; the exit status below is 0 either way.
  if (!st.ok()) log.printf("Server stopped: {}", st.error().message);
  log.print("Server exited.");
  // Control channels, relays and background tasks end with the process, as they would on any
  // exit: tearing them down one by one would only delay it. Log lines are already written.
  std::_Exit(0);
}
