/*
 * Wraps a tunnel client in blocking calls backed by a private io_context and thread. The session
 * coroutine connects, records the handshake answer, reads the greeting, then queues every later
 * event; each change happens under mu_ and is signalled on cv_, which connect, greeting, next and
 * nextOfType wait on with timeouts. Sends run as coroutines on the io thread and are awaited for
 * at most five seconds. Stopping sets stopRequested_ first, then emits terminal cancellation on
 * the io thread.
 */
#include "support/test_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>

#include "util/json.hpp"

namespace rovel::test {
namespace asio = boost::asio;

namespace {

constexpr auto kWriteWait = 5s;

Message toMessage(client::Event e) {
  using K = client::Event::Kind;
  Message m{Message::Eof, std::move(e.data)};
  switch (e.kind) {
    case K::text:
      m.kind = Message::Text;
      break;
    case K::binary:
      m.kind = Message::Binary;
      break;
    case K::ping:
      m.kind = Message::Ping;
      break;
    case K::pong:
      m.kind = Message::Pong;
      break;
    case K::close:
      m.kind = Message::Close;
      break;
    case K::eof:
      m.kind = Message::Eof;
      break;
  }
  m.closeCode = e.closeCode;
  m.closeReason = std::move(e.closeReason);
  m.compressed = e.compressed;
  m.error = std::move(e.error);
  return m;
}

// Outcome of one write run on the io thread, shared so a caller that gave up waiting
// leaves nothing dangling.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  // done tells a finished write from a wait that timed out; ok stays false on timeout, on an
  // exception and on a failed status.
  bool done = false;
  bool ok = false;
};

}  // namespace

// The work guard keeps io_.run() from returning while no work is pending; the destructor resets it
// so the thread can end.
TestClient::TestClient(Key) : work_(io_.get_executor()), tunnel_(io_.get_executor()) {}

std::unique_ptr<TestClient> TestClient::connect(ClientOptions opts,
                                                std::chrono::milliseconds timeout) {
  auto c = std::make_unique<TestClient>(Key{});
  TestClient* self = c.get();
  c->tunnel_.setAnswerPingFrames(opts.answerPingFrames);
  c->tunnel_.setAnswerPingMessages(opts.answerPingMessages);
  c->tunnel_.setPingObserver(
      [self](bool frame, std::string_view payload, bool) { self->onPing(frame, payload); });

  client::TunnelOptions t;
  t.ws.host = opts.host;
  t.ws.port = static_cast<std::uint16_t>(opts.port);
  t.ws.target = opts.target;
  t.ws.extraHeaders = opts.extraHeaders;
  t.ws.offerDeflate = opts.offerDeflate;
  t.ws.recvBufferBytes = opts.recvBufferBytes;
  t.key = opts.key;
  t.clientId = opts.clientId;
  asio::co_spawn(c->io_, c->session(std::move(t)),
                 asio::bind_cancellation_slot(c->stopReading_.slot(), [self](std::exception_ptr e) {
                   self->readerFinished(e);
                 }));
  c->thread_ = std::thread([self] { self->io_.run(); });

  std::unique_lock lk(c->mu_);
  // On timeout the session is cancelled and aborted on the io thread and given up to 5 s more to
  // finish; the stored answer is then replaced by a default one and the error text fixed, whatever
  // had arrived.
  if (!c->cv_.wait_for(lk, timeout, [self] { return self->connectDone_; })) {
    c->stopRequested_ = true;
    lk.unlock();
    asio::post(c->io_, [self] {
      self->stopReading_.emit(asio::cancellation_type::terminal);
      self->tunnel_.abort();
    });
    lk.lock();
    c->cv_.wait_for(lk, 5s, [self] { return self->connectDone_; });
    c->answer_ = client::HandshakeAnswer{};
    c->connectError_ = "handshake timed out";
  }
  return c;
}

TestClient::~TestClient() {
  {
    std::lock_guard lk(mu_);
    // Setting stopRequested_ before cancelling makes readerFinished treat an exception from the
    // cancelled coroutine as expected rather than queue it as a failure.
    stopRequested_ = true;
  }
  asio::post(io_, [this] {
    stopReading_.emit(asio::cancellation_type::terminal);
    tunnel_.abort();
  });
  // With the guard released and the session aborted, io_.run() runs out of work and the thread can
  // be joined.
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> TestClient::session(client::TunnelOptions o) {
  auto answer = co_await tunnel_.connect(std::move(o));
  const bool accepted = answer && answer->accepted;
  {
    std::lock_guard lk(mu_);
    if (answer) {
      answer_ = *answer;
      connectError_ = answer->problem;
    } else {
      connectError_ = answer.error().message;
    }
    local_ = tunnel_.ws().localAddress();
    connectDone_ = true;
  }
  cv_.notify_all();
  if (!accepted) co_return;

  auto greeting = co_await tunnel_.readGreeting();
  // On a deadline the session ends with no greeting recorded; greeting() still wakes, because the
  // coroutine's completion sets readerDone_. Other greeting errors set greetingDone_ with nothing
  // stored and reading continues.
  if (!greeting && greeting.error().is(ErrorKind::deadline)) co_return;
  {
    std::lock_guard lk(mu_);
    if (greeting) greeting_ = std::move(*greeting);
    greetingDone_ = true;
  }
  cv_.notify_all();

  for (;;) {
    auto event = co_await tunnel_.next();
    if (!event) co_return;  // reading was stopped
    const bool end = event->kind == client::Event::Kind::eof;
    {
      std::lock_guard lk(mu_);
      queue_.push_back(toMessage(std::move(*event)));
    }
    cv_.notify_all();
    // The Eof is queued before returning, so next() and waitClosed() return it even though
    // readerDone_ is set only afterwards.
    if (end) co_return;
  }
}

void TestClient::readerFinished(std::exception_ptr failure) {
  {
    std::lock_guard lk(mu_);
    readerDone_ = true;
    // A stopped reader may end by an exception (a cancelled coroutine throws on its next
    // wait); anything else escaping is reported where the test looks for the end.
    if (failure && !stopRequested_) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      queue_.push_back(Message{.kind = Message::Eof, .error = "reader failed: " + what});
    }
  }
  cv_.notify_all();
}

void TestClient::onPing(bool frame, std::string_view payload) {
  std::lock_guard lk(mu_);
  if (frame) {
    ++pingFrames_;
    pingPayloads_.emplace_back(payload);
  } else {
    ++pingMessages_;
  }
}

bool TestClient::accepted() const {
  std::lock_guard lk(mu_);
  return answer_.accepted;
}

int TestClient::status() const {
  std::lock_guard lk(mu_);
  return answer_.status;
}

const std::string& TestClient::body() const {
  std::lock_guard lk(mu_);
  return answer_.body;
}

std::string TestClient::header(std::string_view name) const {
  std::lock_guard lk(mu_);
  return std::string(answer_.headers.get(name));
}

bool TestClient::deflateAccepted() const {
  std::lock_guard lk(mu_);
  return answer_.deflateAccepted;
}

std::optional<boost::json::object> TestClient::greeting(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Waiting also ends on readerDone_, so a refused or ended connection returns at once with
  // greeting_ still empty.
  cv_.wait_for(lk, timeout, [this] { return greetingDone_ || readerDone_; });
  return greeting_;
}

std::optional<Message> TestClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [this] { return !queue_.empty() || readerDone_; });
  // A message already queued is still returned after the reader finished; nullopt comes only from
  // an empty queue.
  if (queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<boost::json::object> TestClient::nextOfType(std::string_view type,
                                                          std::chrono::milliseconds timeout) {
  // One deadline covers every iteration, so skipped messages do not restart the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait_until(lk, deadline, [this] { return !queue_.empty() || readerDone_; });
    if (queue_.empty()) return std::nullopt;
    // Close and Eof are peeked, not popped, so next() or waitClosed() can still read them.
    if (queue_.front().kind == Message::Close || queue_.front().kind == Message::Eof) {
      return std::nullopt;
    }
    Message m = std::move(queue_.front());
    queue_.pop_front();
    if (m.kind != Message::Text) continue;
    // The lock is released while parsing so the io thread can keep queuing; texts that are not
    // JSON objects, or carry another type, are dropped.
    lk.unlock();
    auto object = json::parseObject(m.data);
    if (object && json::getStringView(*object, "type") == type) return object;
    lk.lock();
  }
}

std::optional<Message> TestClient::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamping to zero means a passed deadline still makes one non-blocking check of the queue.
    auto m = next(std::max(left, std::chrono::milliseconds(0)));
    if (!m) return std::nullopt;
    if (m->kind == Message::Close || m->kind == Message::Eof) return m;
  }
}

bool TestClient::await(asio::awaitable<Status> task) {
  auto state = std::make_shared<Completion>();
  // The handler shares ownership of the state, so a completion arriving after the caller stopped
  // waiting writes to live memory.
  asio::co_spawn(io_, std::move(task), [state](std::exception_ptr e, Status s) {
    std::lock_guard lk(state->mu);
    state->done = true;
    state->ok = !e && s.ok();
    state->cv.notify_all();
  });
  std::unique_lock lk(state->mu);
  // A write slower than kWriteWait is reported as false even though it may still complete later.
  state->cv.wait_for(lk, kWriteWait, [&] { return state->done; });
  return state->ok;
}

void TestClient::onIoThread(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(io_, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  // The wait result is ignored: after 5 s the call returns whether or not fn has run.
  future.wait_for(kWriteWait);
}

bool TestClient::sendText(std::string text) {
  return await(tunnel_.sendText(std::move(text)));
}

bool TestClient::sendJson(const boost::json::object& o) {
  return await(tunnel_.sendJson(o));
}

bool TestClient::sendBinary(std::string bytes) {
  return await(tunnel_.sendBinary(std::move(bytes)));
}

bool TestClient::sendFrame(int opcode, std::string payload, bool fin) {
  return await(tunnel_.ws().writeFrame(static_cast<std::uint8_t>(opcode), std::move(payload), fin));
}

bool TestClient::sendRaw(std::string bytes) {
  return await(tunnel_.ws().writeRaw(std::move(bytes)));
}

bool TestClient::sendPing(std::string payload) {
  return sendFrame(client::ws::opcode::ping, std::move(payload));
}

bool TestClient::sendClose(int code, std::string reason) {
  return await(tunnel_.sendClose(code, std::move(reason)));
}

void TestClient::setAnswerPingFrames(bool on) {
  tunnel_.setAnswerPingFrames(on);
}

void TestClient::setAnswerPingMessages(bool on) {
  tunnel_.setAnswerPingMessages(on);
}

void TestClient::stopReading() {
  {
    std::lock_guard lk(mu_);
    stopRequested_ = true;
  }
  // Unlike the destructor, this does not abort tunnel_, so only reading stops and the socket stays
  // open.
  onIoThread([this] { stopReading_.emit(asio::cancellation_type::terminal); });
}

void TestClient::closeAbruptly() {
  // Leaves stopRequested_ unset, so an exception escaping the reader afterwards is queued as an
  // Eof carrying an error.
  onIoThread([this] { tunnel_.abort(); });
}

int TestClient::pingFramesSeen() const {
  std::lock_guard lk(mu_);
  return pingFrames_;
}

int TestClient::pingMessagesSeen() const {
  std::lock_guard lk(mu_);
  return pingMessages_;
}

std::vector<std::string> TestClient::pingPayloads() const {
  std::lock_guard lk(mu_);
  return pingPayloads_;
}

std::string TestClient::localAddress() const {
  std::lock_guard lk(mu_);
  return local_;
}

}  // namespace rovel::test
