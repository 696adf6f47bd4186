/*
 * Implements a test HTTP/1.1 client over one loopback socket. send and sendRequest write raw bytes
 * under a deadline, and reads pull bytes into buf_, where pos_ marks the start of the unread part.
 * head parses the status line and fields through line and fields, then picks a Framing for the
 * body. piece hands out that body one step at a time, moving framing_ to none or broken as the
 * body ends or fails. read runs head and then piece for a whole answer, and readHead and readChunk
 * expose the two steps separately, so head must come first for each answer.
 */
#include "visitor.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "process.hpp"

namespace rovel::test {
namespace {

// Compares ASCII letters without regard to case; ranges::equal over two ranges also requires equal
// lengths, so "Host" never matches "Hosts".
bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Strips only spaces and horizontal tabs from both ends; a CR or other whitespace stays.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool named(const HeaderLines& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return sameName(h.first, name); });
}

// Milliseconds left until `deadline`, rounded up so a wait never ends early.
int msUntil(std::chrono::steady_clock::time_point deadline) {
  // Rounding with ceil rather than truncation turns 1.2 ms left into 2 ms, so poll never wakes
  // before the deadline.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A past deadline gives a negative count clamped to 0, which makes poll return at once; the
  // upper bound keeps the value inside an int.
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// The chunk size of a chunk-size line, extensions ignored; nullopt when malformed or over
// `limit`.
std::optional<std::size_t> chunkSize(std::string_view line, std::size_t limit) {
  std::size_t size = 0, i = 0;
  // The value is checked against `limit` after every digit, so accumulation stops as soon as it is
  // too big. For "1A;x=y" the digits give 1*16+10 = 26 and the rest starts with ';'.
  for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    if (size > limit) return std::nullopt;
  }
  // A line with no leading hex digit, an empty line included, is malformed.
  if (i == 0) return std::nullopt;
  const auto rest = trimBlanks(line.substr(i));
  // After the digits, only blanks or an extension starting with ';' may follow, so "1A x" is
  // rejected.
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  return size;
}

// The single length all Content-Length values agree on; nullopt when they don't or one is
// not a number.
std::optional<std::size_t> contentLength(const std::vector<std::string>& values) {
  // Kept as text, so values are compared as strings: "5" and "05" count as disagreeing.
  std::optional<std::string_view> agreed;
  for (std::string_view all : values) {
    // Each field value may be a comma-separated list such as "5, 5"; every element is checked
    // against the first.
    for (;;) {
      const auto comma = all.find(',');
      const auto v = trimBlanks(all.substr(0, comma));
      // The limit of 18 digits keeps stoull below within the range of a 64-bit value.
      if (v.empty() || v.size() > 18 ||
          !std::ranges::all_of(v, [](unsigned char c) { return std::isdigit(c); }) ||
          (agreed && *agreed != v)) {
        return std::nullopt;
      }
      agreed = v;
      if (comma == std::string_view::npos) break;
      all.remove_prefix(comma + 1);
    }
  }
  return std::stoull(std::string(*agreed));
}

}  // namespace

// Linear scan that returns the first match; repeated fields are ignored here but kept by
// headerValues.
std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return "";
}

std::vector<std::string> HttpAnswer::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) out.push_back(v);
  }
  return out;
}

bool HttpAnswer::has(std::string_view name) const {
  return named(headers, name);
}

Visitor::Visitor(int port) : fd_(connectLoopback(port)) {
  // A negative descriptor marks the failed connect, and every later send or fill then fails with
  // "not connected".
  if (fd_ < 0) error_ = "cannot connect to 127.0.0.1:" + std::to_string(port);
}

Visitor::~Visitor() {
  if (fd_ >= 0) ::close(fd_);
}

bool Visitor::fail(std::string why) {
  error_ = std::move(why);
  return false;
}

bool Visitor::send(std::string_view raw) {
  if (fd_ < 0) return fail("not connected");
  // A server that stops reading must not hang the test.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!raw.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    // Waits for writability with the time left; a zero result means the 10-second deadline passed.
    if (::poll(&p, 1, msUntil(deadline)) == 0) return fail("send: timeout");
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE, and MSG_DONTWAIT
    // keeps the call from blocking beyond poll.
    const ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(std::string("send: ") + std::strerror(errno));
    }
    // Partial writes are normal; the loop retries the rest from where the kernel stopped.
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Visitor::sendRequest(std::string_view method, std::string_view target,
                          const HeaderLines& headers, std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!named(headers, "Host")) req += "Host: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) req.append(name).append(": ").append(value) += "\r\n";
  // Only a non-empty body gets a Content-Length, so an empty body sends no framing header at all.
  if (!body.empty() && !named(headers, "Content-Length") && !named(headers, "Transfer-Encoding")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req.append("\r\n").append(body);
  return send(req);
}

bool Visitor::fill(Clock::time_point deadline) {
  if (fd_ < 0) return fail("not connected");
  for (;;) {
    // After EOF or a reset has been seen, every later fill fails at once without another recv.
    if (eof_) return fail("connection closed");
    if (reset_) return fail("connection reset");
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, msUntil(deadline));
    if (ready == 0) return fail("timeout");
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("poll: ") + std::strerror(errno));
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      // Compacts when the consumed prefix is at least half the buffer, for example 60 of 100
      // bytes, so buf_ does not grow without bound and copies stay rare.
      if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    // Zero bytes means an orderly close, and any error other than EINTR or EAGAIN counts as a
    // reset; either way the next pass of the loop reports failure.
    if (n == 0) {
      eof_ = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      reset_ = true;
    }
  }
}

void Visitor::consume(std::size_t n) {
  pos_ += n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
}

std::optional<std::string> Visitor::line(Clock::time_point deadline) {
  // Marks how far the data has already been searched for '\n', so each refill scans only the new
  // bytes.
  std::size_t searched = 0;
  for (;;) {
    const auto nl = pending().find('\n', searched);
    if (nl != std::string_view::npos) {
      std::string out(pending().substr(0, nl));
      // Accepts both CRLF and a bare LF; the CR is dropped from the returned line.
      if (!out.empty() && out.back() == '\r') out.pop_back();
      consume(nl + 1);
      return out;
    }
    searched = buffered();
    if (searched > kMaxHead) {
      fail("line over limit");
      return std::nullopt;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

bool Visitor::fields(HeaderLines& out, Clock::time_point deadline) {
  std::size_t total = 0;
  for (;;) {
    auto l = line(deadline);
    if (!l) return false;
    if (l->empty()) return true;
    total += l->size();
    if (total > kMaxHead) return fail("header fields over limit");
    const auto colon = l->find(':');
    // Rejects a line with no ':' or an empty name. The name is kept as sent, and only the value is
    // trimmed.
    if (colon == std::string::npos || colon == 0) return fail("malformed field line: " + *l);
    out.emplace_back(l->substr(0, colon), trimBlanks(std::string_view(*l).substr(colon + 1)));
  }
}

std::optional<HttpAnswer> Visitor::head(bool headRequest, Clock::time_point deadline) {
  // Set to broken first, so a head that fails part-way makes piece report failure instead of
  // reading leftover bytes as body.
  framing_ = Framing::broken;
  HttpAnswer a;
  for (;;) {
    auto status = line(deadline);
    if (!status) return std::nullopt;
    const std::string_view s = *status;
    // For "HTTP/1.1 200 OK", sp is 8, the code sits at 9 to 11, position 12 must be a space if it
    // is present, and the reason starts at 13.
    const auto sp = s.find(' ');
    if (!s.starts_with("HTTP/1.") || sp == std::string_view::npos || s.size() < sp + 4 ||
        !std::all_of(s.begin() + sp + 1, s.begin() + sp + 4,
                     [](unsigned char c) { return std::isdigit(c); }) ||
        (s.size() > sp + 4 && s[sp + 4] != ' ')) {
      fail("malformed status line: " + *status);
      return std::nullopt;
    }
    a.version = s.substr(0, sp);
    a.status = std::stoi(std::string(s.substr(sp + 1, 3)));
    a.reason = s.size() > sp + 5 ? s.substr(sp + 5) : "";
    // Cleared on each pass so that the fields of an interim answer do not carry into the final
    // one.
    a.headers.clear();
    if (!fields(a.headers, deadline)) return std::nullopt;
    // 101 is final: what follows belongs to the new protocol.
    if (a.status < 100 || a.status >= 200 || a.status == 101) break;
    a.interim100 = a.interim100 || a.status == 100;
  }

  bodyBytes_ = 0;
  // These answers have no body whatever their headers say, so the framing headers are not
  // consulted.
  if (headRequest || a.status < 200 || a.status == 204 || a.status == 304) {
    framing_ = Framing::none;
  } else if (a.has("Transfer-Encoding")) {
    // The last coding decides; anything but chunked runs to the close.
    const std::string all = a.headerValues("Transfer-Encoding").back();
    // Only the last coding of the last field counts: "gzip, chunked" gives chunked framing, while
    // "chunked, gzip" gives close framing.
    const auto codings =
        trimBlanks(std::string_view(all).substr(all.rfind(',') + 1));  // npos + 1 is 0
    a.chunked = sameName(codings, "chunked");
    framing_ = a.chunked ? Framing::chunked : Framing::close;
  } else if (a.has("Content-Length")) {
    const auto length = contentLength(a.headerValues("Content-Length"));
    // On either failure framing_ stays broken from the start of head, and the answer still comes
    // back, with complete false.
    if (!length) {
      fail("unusable Content-Length");
    } else if (*length > kMaxBody) {
      fail("Content-Length over limit");
    } else {
      remaining_ = *length;
      framing_ = remaining_ == 0 ? Framing::none : Framing::length;
    }
  } else {
    framing_ = Framing::close;
  }
  a.complete = framing_ == Framing::none;
  return a;
}

Visitor::Got Visitor::broken(std::string why) {
  // Unlike fail, this also marks the body unreadable, so later piece calls fail at once.
  framing_ = Framing::broken;
  error_ = std::move(why);
  return Got::failed;
}

Visitor::Got Visitor::piece(std::string& data, HeaderLines* trailers, Clock::time_point deadline) {
  data.clear();
  switch (framing_) {
    case Framing::none:
      return Got::end;
    case Framing::broken:
      // Keeps a reason already recorded by head or broken and otherwise gives a generic one.
      if (error_.empty()) error_ = "body framing broken";
      return Got::failed;
    case Framing::length: {
      if (buffered() == 0 && !fill(deadline)) return Got::failed;
      // Capping at remaining_ leaves any bytes of a pipelined next answer in the buffer.
      const auto n = std::min(buffered(), remaining_);
      data = pending().substr(0, n);
      consume(n);
      remaining_ -= n;
      if (remaining_ == 0) framing_ = Framing::none;
      return Got::data;
    }
    case Framing::close: {
      if (buffered() == 0 && !fill(deadline)) {
        // A timeout or a reset is a failure; only an orderly EOF ends a close-delimited body.
        if (!eof_ || reset_) return Got::failed;
        // fill recorded "connection closed", which is the expected end here, so the error is
        // cleared.
        error_.clear();
        framing_ = Framing::none;
        return Got::end;
      }
      // The count is checked before the data is handed over, so the body fails as soon as its
      // total passes kMaxBody.
      if ((bodyBytes_ += buffered()) > kMaxBody) return broken("body over limit");
      data = pending();
      consume(buffered());
      return Got::data;
    }
    case Framing::chunked:
      break;
  }

  // Nothing is consumed before the whole chunk is in, so after a timeout a later call
  // starts again at the same chunk.
  std::size_t nl;
  while ((nl = pending().find('\n')) == std::string_view::npos) {
    if (buffered() > kMaxHead) return broken("chunk-size line over limit");
    if (!fill(deadline)) return Got::failed;
  }
  std::string sizeLine(pending().substr(0, nl));
  if (!sizeLine.empty() && sizeLine.back() == '\r') sizeLine.pop_back();
  // The limit shrinks by what has already been read, so all chunks together never pass kMaxBody.
  const auto size = chunkSize(sizeLine, kMaxBody - bodyBytes_);
  if (!size) return broken("malformed or oversized chunk-size line: " + sizeLine);
  if (*size == 0) {
    consume(nl + 1);
    HeaderLines ignored;
    // Trailers go to the caller's list, or to a throwaway one when readChunk passes nullptr; a bad
    // trailer block leaves the framing broken.
    framing_ = fields(trailers ? *trailers : ignored, deadline) ? Framing::none : Framing::broken;
    return framing_ == Framing::none ? Got::end : Got::failed;
  }
  // Covers the size line with its LF, the data and the CRLF after it. For "5\r\nhello\r\n", nl is
  // 2 and whole is 3 + 5 + 2 = 10.
  const std::size_t whole = nl + 1 + *size + 2;
  while (buffered() < whole) {
    if (!fill(deadline)) {
      // On a close, the substr below clamps to the bytes present, so the data handed over can be
      // shorter than the announced size.
      if (ended()) {
        // Cut short: hand over what arrived of this chunk.
        data = pending().substr(nl + 1, *size);
        consume(buffered());
        framing_ = Framing::broken;
      }
      return Got::failed;
    }
  }
  data = pending().substr(nl + 1, *size);
  // The two bytes after the data must be exactly CRLF; a bare LF is accepted at line ends but not
  // here.
  if (pending().substr(nl + 1 + *size, 2) != "\r\n")
    return broken("chunk data not followed by CRLF");
  consume(whole);
  bodyBytes_ += *size;
  return Got::data;
}

std::optional<HttpAnswer> Visitor::read(bool headRequest, std::chrono::milliseconds timeout) {
  error_.clear();
  const auto deadline = Clock::now() + timeout;
  auto a = head(headRequest, deadline);
  if (!a) return a;
  std::string data;
  for (;;) {
    const Got got = piece(data, &a->trailers, deadline);
    // Appended even on failure, so a cut-short chunk still reaches body but not chunks.
    a->body += data;
    if (got != Got::data) {
      a->complete = got == Got::end;
      return a;
    }
    if (a->chunked) a->chunks.push_back(data);
  }
}

std::optional<HttpAnswer> Visitor::readHead(std::chrono::milliseconds timeout) {
  error_.clear();
  return head(false, Clock::now() + timeout);
}

std::optional<std::string> Visitor::readChunk(std::chrono::milliseconds timeout) {
  error_.clear();
  std::string data;
  switch (piece(data, nullptr, Clock::now() + timeout)) {
    case Got::data:
      return data;
    case Got::end:
      // Got::data always carries at least one byte in every framing, so "" here can only mean the
      // body has ended.
      return "";
    case Got::failed:
      break;
  }
  return std::nullopt;
}

bool Visitor::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Each fill appends arriving bytes without consuming them, and the loop ends once EOF or a reset
  // is seen.
  while (!ended()) {
    if (buffered() > kMaxHead + kMaxBody) return fail("unread bytes over limit");
    // A failed fill that set eof_ or reset_ is the close being awaited; any other failure, such as
    // the timeout, returns false.
    if (!fill(deadline) && !ended()) return false;
  }
  return true;
}

std::optional<HttpAnswer> Visitor::request(int port, std::string_view method,
                                           std::string_view target, const HeaderLines& headers,
                                           std::string_view body) {
  // The temporary Visitor closes its socket on return, so each call uses a fresh connection.
  Visitor v(port);
  if (!v.sendRequest(method, target, headers, body)) return std::nullopt;
  return v.read(method == "HEAD");
}

}  // namespace rovel::test
