#pragma once
// A relayed HTTP request waiting for the client's answer: the session loop puts the
// client's "response…" messages for its id into the queue; closing the queue tells the
// waiting visitor that the tunnel went away.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>

#include "control/messages.hpp"

namespace rovel {

inline constexpr std::size_t kPendingQueueSize = 64;

struct PendingRequest {
  explicit PendingRequest(const boost::asio::any_io_executor& ex) : queue(ex, kPendingQueueSize) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                     control::ClientMessage)>
      queue;
  // Set when a message found the queue full and was dropped: the answer has a gap.
  std::atomic<bool> overflowed{false};
};

}  // namespace rovel
