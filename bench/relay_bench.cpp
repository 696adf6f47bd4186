// The HTTP relay against a direct connection: a tunnel client in this process answers a
// running server's relayed requests, and visitors over plain keep-alive sockets time the
// answers. An HTTP server in this process answering the same bytes is the baseline.
//
//   rovel-bench-relay --port P [--seconds S] [--requests N]
//
// S sets the length of the paced stream (how long it runs at the tunnel's rate); N is the
// number of small requests per measurement.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/tunnel_client.hpp"
#include "core/http_server.hpp"
#include "util/base64.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The server's default pace per tunnel: bytes per second, and as many again as burst.
constexpr double kRate = 153600;
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kSmall = 100;

double secondsSince(Clock::time_point t0, Clock::time_point t1 = Clock::now()) {
  return std::chrono::duration<double>(t1 - t0).count();
}

// What the origin answers, by path: "/stream?N" N chunks of 64 KiB, "/whole?N" N bytes at
// once, anything else 100 bytes.
std::size_t queryNumber(std::string_view url) {
  auto q = url.find('?');
  return q == std::string_view::npos ? 0 : std::strtoull(url.data() + q + 1, nullptr, 10);
}

std::string wholeBody(std::string_view url) {
  return std::string(url.starts_with("/whole") ? queryNumber(url) : kSmall, 'w');
}

// --- origin side: the tunnel client and the direct server, on their own thread ---

// The client's messages, built outside the coroutine: g++ 12 rejects braced JSON literals
// inside a co_await expression.
json::object message(std::string_view type, const std::string& id) {
  return {{"type", type}, {"id", id}};
}

json::object answerStart(const std::string& id, std::string_view contentType) {
  auto m = message("response_start", id);
  m["status_code"] = 200;
  m["headers"] = {{"Content-Type", contentType}};
  return m;
}

asio::awaitable<void> answerTunnel(rovel::client::TunnelClient* c, std::string id,
                                   std::string url) {
  if (!url.starts_with("/stream")) {
    auto whole = answerStart(id, "text/plain");
    whole["type"] = "response";
    whole["body"] = rovel::base64::encode(wholeBody(url));
    (void)co_await c->sendJson(std::move(whole));
    co_return;
  }
  (void)co_await c->sendJson(answerStart(id, "application/octet-stream"));
  auto chunk = message("response_chunk", id);
  chunk["chunk_b64"] = rovel::base64::encode(std::string(kChunk, 's'));
  for (std::size_t i = 0, n = queryNumber(url); i < n; ++i) (void)co_await c->sendJson(chunk);
  (void)co_await c->sendJson(message("response_end", id));
}

// Each request gets its own task so that a long stream does not hold up the others.
asio::awaitable<void> serveTunnel(rovel::client::TunnelClient* c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto ev = co_await c->next();
    if (!ev || ev->kind == rovel::client::Event::Kind::eof) co_return;
    if (ev->kind != rovel::client::Event::Kind::text) continue;
    boost::system::error_code ec;
    auto v = json::parse(ev->data, ec);
    const auto* o = ec ? nullptr : v.if_object();
    const auto* type = o ? o->if_contains("type") : nullptr;
    if (type == nullptr || !type->is_string() || type->get_string() != "request") continue;
    const auto* id = o->if_contains("id");
    const auto* url = o->if_contains("url");
    if (id == nullptr || url == nullptr || !id->is_string() || !url->is_string()) continue;
    asio::co_spawn(ex,
                   answerTunnel(c, std::string(id->get_string()), std::string(url->get_string())),
                   asio::detached);
  }
}

// The tunnel code, or "" when the server did not admit the tunnel.
asio::awaitable<std::string> openTunnel(rovel::client::TunnelClient* c, int port) {
  rovel::client::TunnelOptions o;
  o.ws.port = static_cast<std::uint16_t>(port);
  o.clientId = "bench-relay-client";
  auto answer = co_await c->connect(o);
  if (!answer || !answer->accepted) co_return "";
  auto greeting = co_await c->readGreeting();
  const auto* code = greeting ? greeting->if_contains("tunnel_code") : nullptr;
  if (code == nullptr || !code->is_string()) co_return "";
  asio::co_spawn(co_await asio::this_coro::executor, serveTunnel(c), asio::detached);
  co_return std::string(code->get_string());
}

asio::awaitable<void> answerDirect(rovel::http::Exchange& w) {
  rovel::http::Response r;
  r.headers.add("Content-Type", "text/plain");
  r.body = wholeBody(w.request().target);
  (void)co_await w.respond(std::move(r));
}

asio::awaitable<void> closeOrigin(rovel::client::TunnelClient* c, rovel::http::Server* direct) {
  c->abort();
  (void)co_await direct->shutdown(std::chrono::seconds(1));
}

// --- visitor side: blocking keep-alive HTTP/1.1 over one socket ---

struct Answer {
  std::size_t bytes = 0;
  Clock::time_point head;  // when the status line had arrived
};

class Visitor {
 public:
  Visitor(asio::io_context& io, int port) : sock_(io) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
    sock_.set_option(tcp::no_delay(true));
  }

  // GET target; onBody hears the body bytes read so far after every read. Throws on any
  // failure or a status other than 200.
  Answer get(const std::string& target, const std::function<void(std::size_t)>& onBody = {}) {
    asio::write(sock_,
                asio::buffer(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target)));
    Answer a;
    const std::string status = line();
    a.head = Clock::now();
    if (status.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error("answer: " + status);
    std::size_t length = 0;
    bool chunked = false;
    for (std::string h = line(); !h.empty(); h = line()) {
      std::transform(h.begin(), h.end(), h.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (h.starts_with("content-length:")) length = std::strtoull(h.c_str() + 15, nullptr, 10);
      if (h.starts_with("transfer-encoding:") && h.find("chunked") != std::string::npos)
        chunked = true;
    }
    if (!chunked) {
      body(length, a, onBody);
      return a;
    }
    for (;;) {
      const std::size_t n = std::strtoull(line().c_str(), nullptr, 16);
      if (n == 0) break;
      body(n, a, onBody);
      line();
    }
    while (!line().empty()) {  // trailers
    }
    return a;
  }

 private:
  void more() {
    char tmp[65536];
    buf_.append(tmp, sock_.read_some(asio::buffer(tmp)));
  }
  std::string line() {
    std::size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) more();
    std::string out = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return out;
  }
  void body(std::size_t n, Answer& a, const std::function<void(std::size_t)>& onBody) {
    while (n > 0) {
      if (buf_.empty()) more();
      const std::size_t take = std::min(n, buf_.size());
      buf_.erase(0, take);
      n -= take;
      a.bytes += take;
      if (onBody) onBody(a.bytes);
    }
  }

  tcp::socket sock_;
  std::string buf_;
};

// --- measurements ---

void pacedStream(asio::io_context& io, int port, const std::string& code, std::size_t chunks) {
  Visitor v(io, port);
  Clock::time_point mark;
  std::size_t markBytes = 0;
  auto onBody = [&](std::size_t sofar) {
    if (markBytes == 0 && sofar >= kRate) {
      mark = Clock::now();
      markBytes = sofar;
    }
  };
  const auto t0 = Clock::now();
  const Answer a = v.get(fmt::format("/{}/stream?{}", code, chunks), onBody);
  const auto end = Clock::now();
  fmt::print("paced stream: {} x 64 KiB = {} B, headers after {:.1f} ms, all in {:.2f} s\n", chunks,
             a.bytes, 1e3 * secondsSince(t0, a.head), secondsSince(t0, end));
  const double rate = double(a.bytes - markBytes) / secondsSince(mark, end);
  fmt::print("  after the first {} B: {:.0f} B/s ({:.1f} KiB/s; tunnel rate {:.0f} B/s)\n",
             markBytes, rate, rate / 1024, kRate);
}

void wholeAnswer(asio::io_context& io, int port, const std::string& name,
                 const std::string& target) {
  Visitor v(io, port);
  const auto t0 = Clock::now();
  const Answer a = v.get(target);
  const double total = secondsSince(t0);
  fmt::print("  {:<7} {} B: first byte {:.1f} ms, total {:.1f} ms ({:.1f} MiB/s)\n", name, a.bytes,
             1e3 * secondsSince(t0, a.head), 1e3 * total, a.bytes / total / (1 << 20));
}

// N small GETs spread over `connections` keep-alive connections, one thread each.
void smallRequests(asio::io_context& io, int port, const std::string& name,
                   const std::string& target, int requests, int connections) {
  std::vector<std::unique_ptr<Visitor>> visitors;
  for (int i = 0; i < connections; ++i) visitors.push_back(std::make_unique<Visitor>(io, port));
  for (auto& v : visitors) v->get(target);  // warm the path (the tunnel lookup is cached)
  std::vector<std::vector<double>> latency(connections);
  std::vector<std::vector<Clock::time_point>> done(connections);
  std::vector<std::string> errors(connections);
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        try {
          for (int k = i; k < requests; k += connections) {
            const auto start = Clock::now();
            visitors[i]->get(target);
            done[i].push_back(Clock::now());
            latency[i].push_back(1e3 * secondsSince(start, done[i].back()));
          }
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
  }
  const double wall = secondsSince(t0);
  std::vector<double> all;
  std::vector<Clock::time_point> ends;
  for (int i = 0; i < connections; ++i) {
    all.insert(all.end(), latency[i].begin(), latency[i].end());
    ends.insert(ends.end(), done[i].begin(), done[i].end());
    if (!errors[i].empty()) fmt::print("  {} connection {} failed: {}\n", name, i, errors[i]);
  }
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  std::sort(ends.begin(), ends.end());
  auto pct = [&](double p) { return all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
  fmt::print("  {:<7} c={:<2} {:>6} req: p50 {:.3f} ms, p99 {:.3f} ms, {:.0f} req/s", name,
             connections, all.size(), pct(0.50), pct(0.99), all.size() / wall);
  // The rates at the start and at the end of the run: a relay run long enough to spend the
  // bucket's burst shows kRate / 100 answers a second at the end.
  const std::size_t q = ends.size() / 4;
  if (q > 1) {
    fmt::print(", first quarter {:.0f} req/s, last quarter {:.0f} req/s",
               (q - 1) / secondsSince(ends.front(), ends[q - 1]),
               (q - 1) / secondsSince(ends[ends.size() - q], ends.back()));
  }
  fmt::print("\n");
}

// The tunnel's bucket holds a second's worth at most: waiting a second fills it.
void refillBucket() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, seconds = 16, requests = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--port")
      port = v;
    else if (a == "--seconds")
      seconds = v;
    else if (a == "--requests")
      requests = v;
  }
  if (port == 0 || seconds < 1 || requests < 1) {
    fmt::print(stderr, "usage: rovel-bench-relay --port P [--seconds S] [--requests N]\n");
    return 2;
  }

  asio::io_context origin(1);
  auto work = asio::make_work_guard(origin);
  rovel::client::TunnelClient client(origin.get_executor());
  rovel::http::Server direct(origin.get_executor(), answerDirect);
  if (auto st = direct.listen("127.0.0.1", 0); !st.ok()) {
    fmt::print(stderr, "direct server: {}\n", st.error().message);
    return 1;
  }
  asio::co_spawn(direct.executor(), direct.serve(), asio::detached);
  auto opened = asio::co_spawn(origin, openTunnel(&client, port), asio::use_future);
  std::thread originThread([&] { origin.run(); });

  int rc = 0;
  asio::io_context visitors;
  try {
    const std::string code = opened.get();
    if (code.empty()) throw std::runtime_error("the server did not admit the tunnel");
    fmt::print("tunnel {}; direct server on port {}\n", code, direct.port());

    // The tunnel's first request reads its record from the database; the others hit a cache.
    Visitor(visitors, port).get("/" + code + "/small");

    // Enough chunks to run `seconds` at the tunnel's rate once the burst is spent.
    pacedStream(visitors, port, code, std::size_t((seconds + 1) * kRate / kChunk + 0.5));

    fmt::print("whole answer above the burst:\n");
    const std::string big = fmt::format("/whole?{}", 1 << 20);
    wholeAnswer(visitors, port, "relay", "/" + code + big);
    wholeAnswer(visitors, direct.port(), "direct", big);

    fmt::print("{}-byte answers:\n", kSmall);
    for (int connections : {1, 16}) {
      refillBucket();
      smallRequests(visitors, port, "relay", "/" + code + "/small", requests, connections);
      smallRequests(visitors, direct.port(), "direct", "/small", requests, connections);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench failed: {}\n", e.what());
    rc = 1;
  }

  asio::co_spawn(origin, closeOrigin(&client, &direct), asio::use_future).get();
  work.reset();
  origin.stop();
  originThread.join();
  return rc;
}
