// One visitor request carried through a tunnel: sent as a "request" message, answered by the
// client whole ("response") or in pieces ("response_start" ...).
#include <mutex>
#include <shared_mutex>

#include "control/tunnel_conn.hpp"
#include "core/answers.hpp"
#include "core/server.hpp"
#include "relay/forwarding.hpp"
#include "relay/free_banner.hpp"
#include "relay/header_rules.hpp"
#include "relay/request_id.hpp"
#include "util/base64.hpp"

namespace rovel {

namespace asio = boost::asio;

namespace {

// Takes the request's queue out of the table on every way out of the forwarding.
struct PendingEntry {
  Server& s;
  std::string id;
  // Runs when forwardHTTPRequest's frame ends, whichever co_return it took, so the session loop
  // stops finding this id and the table's shared pointer to the queue is released.
  ~PendingEntry() {
    std::unique_lock lock(s.mu);
    s.pendingReqs.erase(id);
  }
};

}  // namespace

asio::awaitable<void> Server::forwardHTTPRequest(http::Exchange& w, std::shared_ptr<TunnelConn> ws,
                                                 std::string code, std::string urlPath,
                                                 std::string routingMode, bool isFreeTunnel) {
  const auto& r = w.request();
  // The id depends on the routing mode: code AB12 in subdomain mode gives AB12-sd-<hex>, and any
  // other mode gives AB12--<hex>. The visitor body's length is kept as the request size that later
  // feeds BytesIn.
  relay::Forwarding f{*this,
                      w,
                      code,
                      relay::genReqID(code, routingMode == "subdomain" ? "sd" : ""),
                      std::make_shared<PendingRequest>(executor),
                      static_cast<std::int64_t>(r.body.size()),
                      isFreeTunnel};
  {
    // Registered before the message is sent, so an answer that arrives right after WriteJSON
    // already finds its queue.
    std::unique_lock lock(mu);
    pendingReqs[f.id] = f.pending;
  }
  // Constructed only after the insert, so each removal matches a registration; from here on every
  // return path unregisters the id.
  PendingEntry entry{*this, f.id};

  control::RequestMsg msg;
  msg.id = f.id;
  msg.method = r.method;
  msg.url = std::move(urlPath);
  msg.headers = relay::forwardedHeaders(r.headers);
  msg.body = r.body;
  msg.routingMode = std::move(routingMode);
  // A failed write means the client never saw the request, so the visitor gets a 502 and no
  // statistics are counted.
  if (!(co_await ws->WriteJSON(control::encode(msg))).ok()) {
    co_await http::writeError(w, 502, "Tunnel error", "failed to forward request");
    co_return;
  }

  // Only the first answer waits up to timing.firstAnswerWait; once streaming starts, relayStream
  // gives each later message its own idle wait.
  auto first = co_await relay::nextAnswer(*f.pending, timing.firstAnswerWait);
  if (first.kind == relay::NextAnswer::timeout) {
    co_await http::writeError(w, 504, "Gateway Timeout", "tunnel client response timeout (120s)");
    co_return;
  }
  if (first.kind == relay::NextAnswer::closed) {
    co_await http::writeError(w, 502, "Tunnel disconnected",
                              "tunnel client went away before sending a response");
    co_return;
  }
  // A streamed answer is handed over entirely, because relayStream writes the headers, chunks and
  // statistics itself.
  if (auto* start = std::get_if<control::ResponseStartMsg>(&first.msg)) {
    co_await relay::relayStream(f, std::move(*start));
    co_return;
  }
  auto* whole = std::get_if<control::ResponseMsg>(&first.msg);
  // Anything else leaves the answer to the HTTP layer's default (an empty 200).
  if (!whole) co_return;

  std::string body;
  if (!whole->bodyB64.empty()) body = base64::decodePrefix(whole->bodyB64);
  // Counted before the status check, so an answer refused with a 502 still adds one request and
  // its decoded body size.
  updateResponseStats(code, f.reqSize, static_cast<std::int64_t>(body.size()));
  const std::int64_t status = whole->status();
  // For example, 100 or 101 is refused with a 502, while 404 and 999 pass.
  if (!relay::isFinalStatus(status)) {
    co_await relay::answerBadStatus(w, status);
    co_return;
  }
  // Pacing charges the client's body alone, before it is written; the banner appended later is not
  // charged.
  co_await relay::paceBytes(*this, code, body.size());
  co_await writeHTTPResponse(w, static_cast<int>(status), whole->headers, std::move(body),
                             isFreeTunnel);
}

// Writes whole answers only. Header shaping has already dropped the client's Content-Length,
// Transfer-Encoding and connection headers, so the HTTP layer frames the body.
asio::awaitable<void> Server::writeHTTPResponse(
    http::Exchange& w, int statusCode, const std::vector<control::ResponseHeader>& respHeaders,
    std::string body, bool isFreeTunnel) {
  auto shaped = relay::wholeAnswerHeaders(respHeaders);
  http::Response res;
  res.status = statusCode;
  res.headers = std::move(shaped.headers);
  res.body = std::move(body);
  // The length is the HTTP layer's to set, banner included.
  if (relay::wantsBanner(isFreeTunnel, shaped.contentType)) res.body += relay::kFreeTunnelBanner;
  (void)co_await w.respond(std::move(res));
}

// The counters are updated with fetch_add, so a shared lock guarding the tunnelMeta lookup is
// enough. An unknown code, such as a tunnel removed while the request was in flight, counts
// nothing.
void Server::updateResponseStats(const std::string& code, std::int64_t reqSize,
                                 std::int64_t respSize) {
  std::shared_lock lock(mu);
  auto it = tunnelMeta.find(code);
  if (it == tunnelMeta.end()) return;
  it->second->BytesIn.fetch_add(reqSize);
  it->second->BytesOut.fetch_add(respSize);
  it->second->RequestCount.fetch_add(1);
}

}  // namespace rovel
