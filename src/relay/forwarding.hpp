#pragma once
// Shared by the two halves of a relayed request (sending it and writing the answer): the
// request's state, the wait for the next answer message and the tunnel's pacing.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "control/messages.hpp"
#include "relay/pending_request.hpp"

namespace rovel {
class Server;
namespace http {
class Exchange;
}
}  // namespace rovel

namespace rovel::relay {

struct Forwarding {
  Server& s;
  http::Exchange& w;
  std::string code;
  std::string id;
  std::shared_ptr<PendingRequest> pending;
  std::int64_t reqSize = 0;
  bool isFreeTunnel = false;
};

struct NextAnswer {
  enum Kind { message, timeout, closed } kind = closed;
  control::ClientMessage msg;
};

// The next message of the request's queue, or why none came within `wait`.
boost::asio::awaitable<NextAnswer> nextAnswer(PendingRequest& pending,
                                              std::chrono::milliseconds wait);

// Waits until the tunnel's bucket grants `n` bytes. A tunnel without metadata is not paced,
// and a grant larger than the bucket's burst is not waited for at all.
boost::asio::awaitable<void> paceBytes(Server& s, const std::string& code, std::size_t n);

// The streamed answer, from its "response_start" to its end.
boost::asio::awaitable<void> relayStream(Forwarding& f, control::ResponseStartMsg start);

// The 502 for a client status that isFinalStatus refuses.
boost::asio::awaitable<void> answerBadStatus(http::Exchange& w, std::int64_t status);

// Statuses the HTTP layer can write as a final answer.
inline bool isFinalStatus(std::int64_t status) {
  return status >= 200 && status <= 999;
}

}  // namespace rovel::relay
