#pragma once
// The binary message of the control channel that carries relayed TCP bytes: one byte L,
// L bytes of stream id, then the payload (possibly empty) up to the end of the message.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace rovel::control {

inline constexpr std::size_t kMaxStreamIdLength = 255;

struct Frame {
  std::string_view streamId;  // views into the message the frame was decoded from
  std::string_view payload;
};

// Fails only for a stream id longer than one length byte can state.
Result<std::string> encodeFrame(std::string_view streamId, std::string_view payload);

// nullopt for a message shorter than 2 bytes or whose id runs past its end. L = 0 is a
// well-formed frame with an empty id (it then matches no stream).
std::optional<Frame> decodeFrame(std::string_view message);

}  // namespace rovel::control
