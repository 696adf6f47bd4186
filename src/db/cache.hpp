#pragma once
// A small TTL cache in front of the hottest rows. Absence is cached too (a null value with
// found = true). The number of entries is capped: when full, the entry that expires soonest
// gives way, so lookups of random codes and tokens cannot grow it without bound.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace rovel::db {

class Cache {
 public:
  using Clock = std::chrono::system_clock;
  using Value = std::shared_ptr<const void>;  // null records "no such row"

  struct Hit {
    bool found = false;
    Value value;
  };

  explicit Cache(std::chrono::seconds defaultTTL, std::size_t maxEntries = 100000,
                 std::function<Clock::time_point()> now = [] { return Clock::now(); });

  Hit Get(const std::string& key) const;
  void SetTTL(const std::string& key, Value value, std::chrono::seconds ttl);
  void Invalidate(const std::string& key);
  void InvalidatePrefix(const std::string& prefix);
  // Removes entries whose expiry has passed; the periodic sweep calls it.
  void Sweep();
  // Starts the sweep every 300 s on `ex` for the life of the process.
  void startCleanup(const boost::asio::any_io_executor& ex);

  std::chrono::seconds defaultTTL() const { return defaultTTL_; }
  std::size_t size() const;

  // Typed read of a cached record: found with a null pointer means "cached absent".
  template <class T>
  std::pair<bool, std::shared_ptr<const T>> GetAs(const std::string& key) const {
    auto h = Get(key);
    return {h.found, std::static_pointer_cast<const T>(h.value)};
  }

 private:
  struct Entry {
    Value value;
    Clock::time_point expiresAt;
    std::multimap<Clock::time_point, std::string>::iterator byExpiry;
  };
  void eraseLocked(std::unordered_map<std::string, Entry>::iterator it);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::multimap<Clock::time_point, std::string> byExpiry_;
  std::chrono::seconds defaultTTL_;
  std::size_t maxEntries_;
  std::function<Clock::time_point()> now_;
};

}  // namespace rovel::db
