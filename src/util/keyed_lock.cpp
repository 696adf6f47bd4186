/*
 * Serializes tasks per key by passing a single token through a capacity-one channel for each key.
 * lock creates the entry on first use with the token already in it, counts every holder and waiter
 * in users, and waits to receive the token. The Guard it returns gives the token back through
 * State::release. An entry is erased once its last user leaves, either by release or by a
 * cancelled wait.
 */
#include "util/keyed_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace rovel {

namespace asio = boost::asio;

KeyedLock::Guard::Guard(std::shared_ptr<State> owner, std::string key, std::shared_ptr<Entry> entry)
    : owner_(std::move(owner)), key_(std::move(key)), entry_(std::move(entry)) {}

KeyedLock::Guard::Guard(Guard&& other) noexcept
    : owner_(std::move(other.owner_)),
      key_(std::move(other.key_)),
      entry_(std::move(other.entry_)) {}

KeyedLock::Guard& KeyedLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    owner_ = std::move(other.owner_);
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
  // Clearing owner_ makes a second unlock, or the destructor after an explicit unlock, do nothing.
  owner_.reset();
  entry_.reset();
}

asio::awaitable<KeyedLock::Guard> KeyedLock::lock(std::string key) {
  auto ex = co_await asio::this_coro::executor;
  // Copying state_ keeps State alive across the suspension below, even if the KeyedLock is
  // destroyed in the meantime.
  auto state = state_;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(state->mu);
    auto& slot = state->entries[key];
    if (!slot) {
      // A new entry starts out holding the token, so the first locker receives it at once.
      slot = std::make_shared<Entry>(ex);
      (void)slot->token.try_send(boost::system::error_code{});
    }
    ++slot->users;
    entry = slot;
  }
  auto [ec] = co_await entry->token.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Cancelled while waiting: this task never held the key.
    std::lock_guard lock(state->mu);
    // The cancelled waiter is still counted in users and must be removed here, or the entry would
    // never reach zero and would stay in the map.
    if (--entry->users == 0) state->entries.erase(key);
    throw boost::system::system_error(ec);
  }
  co_return Guard(std::move(state), std::move(key), std::move(entry));
}

void KeyedLock::State::release(const std::string& key, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mu);
  (void)entry->token.try_send(boost::system::error_code{});
  if (--entry->users == 0) entries.erase(key);
}

std::size_t KeyedLock::size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

}  // namespace rovel
