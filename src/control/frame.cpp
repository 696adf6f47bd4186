/*
 * Builds and parses the binary relay frame. encodeFrame writes one length byte, the stream id,
 * then the payload. decodeFrame returns views into the caller's message, so that message must
 * outlive the Frame.
 */
#include "control/frame.hpp"

namespace rovel::control {

Result<std::string> encodeFrame(std::string_view streamId, std::string_view payload) {
  if (streamId.size() > kMaxStreamIdLength) {
    return makeError("stream id of " + std::to_string(streamId.size()) +
                     " bytes does not fit a frame");
  }
  std::string out;
  out.reserve(1 + streamId.size() + payload.size());  // the payload is copied once
  out.push_back(static_cast<char>(streamId.size()));
  out.append(streamId);
  out.append(payload);
  return out;
}

std::optional<Frame> decodeFrame(std::string_view message) {
  if (message.size() < 2) return std::nullopt;
  const std::size_t idLength = static_cast<unsigned char>(message[0]);
  // Example: a message of 0x03 followed by "ab" has size 3, and 1 + 3 > 3, so it is refused.
  if (1 + idLength > message.size()) return std::nullopt;
  return Frame{message.substr(1, idLength), message.substr(1 + idLength)};
}

}  // namespace rovel::control
