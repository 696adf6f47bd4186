#include "util/keyed_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace rovel {

namespace asio = boost::asio;

KeyedLock::Guard::Guard(KeyedLock* owner, std::string key, std::shared_ptr<Entry> entry)
    : owner_(owner), key_(std::move(key)), entry_(std::move(entry)) {}

KeyedLock::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      key_(std::move(other.key_)),
      entry_(std::move(other.entry_)) {}

KeyedLock::Guard& KeyedLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

KeyedLock::Guard::~Guard() {
  unlock();
}

void KeyedLock::Guard::unlock() {
  if (!owner_) return;
  owner_->release(key_, entry_);
  owner_ = nullptr;
  entry_.reset();
}

asio::awaitable<KeyedLock::Guard> KeyedLock::lock(std::string key) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) {
      slot = std::make_shared<Entry>(ex);
      (void)slot->token.try_send(boost::system::error_code{});
    }
    ++slot->users;
    entry = slot;
  }
  auto [ec] = co_await entry->token.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Cancelled while waiting: this task never held the key.
    std::lock_guard lock(mu_);
    if (--entry->users == 0) entries_.erase(key);
    throw boost::system::system_error(ec);
  }
  co_return Guard(this, std::move(key), std::move(entry));
}

void KeyedLock::release(const std::string& key, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mu_);
  (void)entry->token.try_send(boost::system::error_code{});
  if (--entry->users == 0) entries_.erase(key);
}

std::size_t KeyedLock::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace rovel
