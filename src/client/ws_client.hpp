#pragma once
// A WebSocket client connection over plain TCP: the opening handshake, then frames and
// messages. Without Beast, so the many files that drive it stay quick to compile, and
// free to send what Beast would refuse (raw bytes, reserved bits, odd opcodes) for tests
// of a peer's misbehaviour handling.
//
// Threading: every member must be called on the connection's executor (a strand or a
// single-threaded io_context). One read may run beside any number of writes; writes are
// serialised whole, so a control frame never lands inside another frame. A write once
// started is not cancellable (a partial frame would corrupt the stream): abort() or
// close() the connection instead. Reads may be cancelled through their cancellation slot
// at any point; the bytes already read stay buffered for the next read.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/ws_frame.hpp"
#include "client/ws_handshake.hpp"
#include "util/result.hpp"

namespace rovel::client {

inline constexpr std::size_t kDefaultMaxMessage = 64u << 20;
inline constexpr std::size_t kMaxRefusalBody = 1u << 20;

struct WsOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string target{};  // "/" when empty
  ws::HeaderList extraHeaders{};
  bool offerDeflate = false;  // offered only; messages are never compressed by us
  int recvBufferBytes = 0;    // SO_RCVBUF set before connecting when > 0
  std::size_t maxMessageBytes = kDefaultMaxMessage;
};

// The server's answer to the upgrade request.
struct HandshakeAnswer {
  bool accepted = false;  // 101 with every upgrade check passed
  int status = 0;
  std::string reason{};
  http::Headers headers{};
  std::string body{};  // of a refusal: by Content-Length, else until close; capped
  bool deflateAccepted = false;
  std::string problem{};  // why a 101 answer was not accepted
};

class WsClient {
 public:
  explicit WsClient(boost::asio::any_io_executor ex);
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and sends the upgrade request. Any HTTP answer is a value (check
  // `accepted`); errors are for failures to connect, I/O and unparseable answers.
  boost::asio::awaitable<Result<HandshakeAnswer>> connect(WsOptions o);

  // The next frame as it arrived (payload unmasked). nullopt at a clean end of stream
  // (EOF between frames). A protocol violation fails the read; see protocolError(). A
  // cancelled read fails with ErrorKind::deadline and leaves the connection usable.
  boost::asio::awaitable<Result<std::optional<ws::Frame>>> readFrame();
  // The next whole message: data frames joined, control frames returned as they come.
  // Don't mix with readFrame() inside a fragmented message.
  boost::asio::awaitable<Result<std::optional<ws::Message>>> readMessage();
  // Set after a read failed on the peer's frames: the close code to answer with.
  ws::FrameError protocolError() const;

  // One frame, masked with a fresh key as a client must.
  boost::asio::awaitable<Status> writeFrame(std::uint8_t opcode, std::string payload,
                                            bool fin = true, std::uint8_t rsv = 0);
  // Bytes exactly as given, for frames a well-behaved client would never send.
  boost::asio::awaitable<Status> writeRaw(std::string bytes);
  // A close frame: empty payload for code 0 or 1005. Remembered in closeSent().
  boost::asio::awaitable<Status> writeClose(int code, std::string reason);

  // Closes at once with a TCP reset (SO_LINGER 0); pending operations fail.
  void abort();
  // Closes the socket normally (FIN); pending operations fail.
  void close();

  bool isOpen() const { return socket_.is_open(); }
  bool closeSent() const { return closeSent_; }
  bool deflateAccepted() const { return deflate_; }
  // "ip:port" of the connection's ends, kept after it closes; "" before it connected.
  const std::string& localAddress() const { return local_; }
  const std::string& remoteAddress() const { return remote_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  using WriteGate = boost::asio::experimental::channel<void(boost::system::error_code)>;

  boost::asio::awaitable<Status> openSocket(const WsOptions& o);
  boost::asio::awaitable<Result<HandshakeAnswer>> readAnswer(std::string key, WsOptions o);
  boost::asio::awaitable<Status> readBody(HandshakeAnswer* answer, std::string already);
  boost::asio::awaitable<Status> writeAll(std::string bytes);
  // Reads what the socket has (up to the read buffer's size) into readBuf_; 0 at EOF.
  boost::asio::awaitable<Result<std::size_t>> readSome();

  boost::asio::ip::tcp::socket socket_;
  WriteGate writeGate_;  // capacity 1: holding its one slot means owning the socket's writes
  std::vector<char> readBuf_;
  ws::FrameParser parser_;
  ws::MessageAssembler assembler_;
  ws::FrameError protocolError_ = ws::FrameError::none;
  std::string local_, remote_;
  bool closeSent_ = false;
  bool deflate_ = false;
};

// "ip:port" of an endpoint, with brackets around IPv6 addresses.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace rovel::client
