#pragma once
// A blocking HTTP/1.1 client playing a website visitor, for tests: it reports exactly what
// the server wrote (header lines in order and as spelt, chunk boundaries, whether the framing
// ended the body, whether the server closed) instead of smoothing it over like a library
// would. Every read is bounded by a deadline; bytes read past one answer stay buffered for
// the next, so pipelined answers come out one by one.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovel::test {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  HeaderLines headers;  // in arrival order, names as sent, values without surrounding blanks

  std::string header(std::string_view name) const;  // first value, any case; "" if none
  std::vector<std::string> headerValues(std::string_view name) const;
  bool has(std::string_view name) const;

  std::string body;  // de-chunked; on a cut-short body, whatever of it arrived
  bool chunked = false;
  std::vector<std::string> chunks;  // each whole chunk's data (not the last, empty one)
  HeaderLines trailers;             // fields after the last chunk
  // The framing ended the body: Content-Length reached, last chunk and trailers read, an
  // orderly close for a close-delimited body, or no body by rule (HEAD, 1xx, 204, 304).
  bool complete = false;
  bool interim100 = false;  // a "100 Continue" came first (skipped, like other 1xx)
};

class Visitor {
 public:
  explicit Visitor(int port);  // connects to 127.0.0.1:port at once
  ~Visitor();
  Visitor(const Visitor&) = delete;
  Visitor& operator=(const Visitor&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Why the last read, readHead, readChunk or send came up short ("" after a full success).
  const std::string& error() const { return error_; }

  // The bytes as they are; false when they could not all be written.
  bool send(std::string_view raw);
  // "METHOD target HTTP/1.1", then "Host: 127.0.0.1" unless `headers` name a Host, the
  // header lines in order, and Content-Length for a non-empty body unless `headers` set
  // Content-Length or Transfer-Encoding themselves.
  bool sendRequest(std::string_view method, std::string_view target,
                   const HeaderLines& headers = {}, std::string_view body = {});

  // One whole answer. nullopt only when no head arrived (timeout, close, malformed head);
  // once the head is in, the answer comes back with `complete` saying how the body ended.
  std::optional<HttpAnswer> read(bool headRequest = false,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The status line and headers only; the body follows through readChunk().
  std::optional<HttpAnswer> readHead(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next piece of the body after readHead(): one chunk's data for a chunked body (its
  // trailers are skipped), otherwise whatever bytes have arrived. "" once the body has
  // ended; nullopt on timeout, or when the connection ended before the body did.
  std::optional<std::string> readChunk(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closes the connection (EOF or reset) within the timeout. Bytes
  // arriving meanwhile stay buffered for the next read.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // One connection, one request, one answer (no body expected for HEAD).
  static std::optional<HttpAnswer> request(int port, std::string_view method,
                                           std::string_view target, const HeaderLines& headers = {},
                                           std::string_view body = {});

  // Tests only, but a runaway body must not take the machine down.
  static constexpr std::size_t kMaxBody = std::size_t{256} << 20;
  static constexpr std::size_t kMaxHead = std::size_t{1} << 20;

 private:
  using Clock = std::chrono::steady_clock;
  // none: the body has ended (or there is none); broken: it cannot be read any further.
  enum class Framing { none, length, chunked, close, broken };
  enum class Got { data, end, failed };

  bool fill(Clock::time_point deadline);
  std::optional<std::string> line(Clock::time_point deadline);
  std::optional<HttpAnswer> head(bool headRequest, Clock::time_point deadline);
  bool fields(HeaderLines& out, Clock::time_point deadline);
  Got piece(std::string& data, HeaderLines* trailers, Clock::time_point deadline);
  void consume(std::size_t n);
  std::size_t buffered() const { return buf_.size() - pos_; }
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }
  bool fail(std::string why);
  Got broken(std::string why);
  bool ended() const { return eof_ || reset_; }

  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;  // start of the unread bytes in buf_
  bool eof_ = false;     // orderly close seen
  bool reset_ = false;   // connection reset seen
  std::string error_;
  Framing framing_ = Framing::none;
  std::size_t remaining_ = 0;  // length framing: body bytes still due
  std::size_t bodyBytes_ = 0;  // body read so far, against kMaxBody
};

}  // namespace rovel::test
