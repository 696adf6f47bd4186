#pragma once
// An asynchronous lock per key: tasks that lock the same key run their critical sections
// one after another, in arrival order, without blocking a thread; other keys are unaffected.
// Entries exist only while someone holds or waits for them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace rovel {

class KeyedLock {
  struct Entry;
  struct State;

 public:
  // Unlocks when destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(std::shared_ptr<State> owner, std::string key, std::shared_ptr<Entry> entry);
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void unlock();

   private:
    std::shared_ptr<State> owner_;  // a guard may outlive the lock's owner
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  boost::asio::awaitable<Guard> lock(std::string key);
  // Keys currently held or waited for (for leak checks).
  std::size_t size() const;

 private:
  struct Entry {
    explicit Entry(const boost::asio::any_io_executor& ex) : token(ex, 1) {}
    // Holds one token while the key is free; locking takes it, unlocking puts it back.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> token;
    int users = 0;
  };
  struct State {
    void release(const std::string& key, const std::shared_ptr<Entry>& entry);
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace rovel
