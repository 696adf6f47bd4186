// A streamed answer: headers at once, then each chunk paced, written and flushed as it
// arrives. A stream that cannot be completed (the tunnel left, fell silent, or a chunk was
// lost to a full queue) is cut off without its final chunk, so the visitor's client can tell
// the body is incomplete.
#include "core/http_server.hpp"
#include "core/server.hpp"
#include "relay/forwarding.hpp"
#include "relay/free_banner.hpp"
#include "relay/header_rules.hpp"
#include "util/base64.hpp"

namespace rovel::relay {

namespace asio = boost::asio;

asio::awaitable<void> relayStream(Forwarding& f, control::ResponseStartMsg start) {
  Server& s = f.s;
  const std::int64_t status = start.status();
  if (!isFinalStatus(status)) {
    co_await answerBadStatus(f.w, status);
    co_return;
  }
  auto shaped = streamAnswerHeaders(start.headers);
  (void)co_await f.w.startStream(static_cast<int>(status), std::move(shaped.headers));

  std::int64_t total = 0;
  auto finish = [&](std::int64_t extra) {
    s.updateResponseStats(f.code, f.reqSize, total + extra);
  };
  for (;;) {
    if (f.pending->overflowed.load()) {
      s.log.printf("Tunnel {}: answer queue overflowed for {}, aborting streaming response", f.code,
                   f.id);
      finish(0);
      f.w.abortStream();
      co_return;
    }
    auto next = co_await nextAnswer(*f.pending, s.timing.streamIdleWait);
    if (next.kind == NextAnswer::timeout) {
      s.log.printf("Tunnel {}: chunked response timeout for {}", f.code, f.id);
      finish(0);
      f.w.abortStream();
      co_return;
    }
    if (next.kind == NextAnswer::closed) {
      s.log.printf(
          "Tunnel {}: respCh closed mid-stream for {} (tunnel disconnected), terminating "
          "streaming response",
          f.code, f.id);
      finish(0);
      f.w.abortStream();
      co_return;
    }
    if (std::holds_alternative<control::ResponseEndMsg>(next.msg)) {
      if (wantsBanner(f.isFreeTunnel, shaped.contentType)) {
        (void)co_await f.w.writeChunk(kFreeTunnelBanner);
      }
      finish(0);
      (void)co_await f.w.endStream();
      co_return;
    }
    if (auto* chunk = std::get_if<control::ResponseChunkMsg>(&next.msg)) {
      if (chunk->chunkB64.empty()) continue;
      auto bytes = base64::decode(chunk->chunkB64);
      if (!bytes || bytes->empty()) continue;
      co_await paceBytes(s, f.code, bytes->size());
      if ((co_await f.w.writeChunk(*bytes)).ok()) total += static_cast<std::int64_t>(bytes->size());
      continue;
    }
    if (auto* last = std::get_if<control::ResponseMsg>(&next.msg)) {
      std::string body;
      if (!last->bodyB64.empty()) body = base64::decodePrefix(last->bodyB64);
      if (!body.empty()) (void)co_await f.w.writeChunk(body);
      finish(static_cast<std::int64_t>(body.size()));
      (void)co_await f.w.endStream();
      co_return;
    }
    // Other message types carry nothing for this stream.
  }
}

}  // namespace rovel::relay
