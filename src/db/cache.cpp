#include "db/cache.hpp"

#include <boost/asio/steady_timer.hpp>
#include <mutex>

namespace rovel::db {

Cache::Cache(std::chrono::seconds defaultTTL, std::size_t maxEntries,
             std::function<Clock::time_point()> now)
    : defaultTTL_(defaultTTL), maxEntries_(maxEntries), now_(std::move(now)) {}

Cache::Hit Cache::Get(const std::string& key) const {
  auto now = now_();
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  // An entry is served up to and including its expiry instant.
  if (it == entries_.end() || now > it->second.expiresAt) return {};
  return {true, it->second.value};
}

void Cache::eraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  byExpiry_.erase(it->second.byExpiry);
  entries_.erase(it);
}

void Cache::SetTTL(const std::string& key, Value value, std::chrono::seconds ttl) {
  if (maxEntries_ == 0) return;
  auto expiresAt = now_() + ttl;
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    byExpiry_.erase(it->second.byExpiry);
    it->second.value = std::move(value);
    it->second.expiresAt = expiresAt;
    it->second.byExpiry = byExpiry_.emplace(expiresAt, key);
    return;
  }
  // Full: the entry closest to lapsing (or already lapsed) makes room.
  if (entries_.size() >= maxEntries_) eraseLocked(entries_.find(byExpiry_.begin()->second));
  auto pos = byExpiry_.emplace(expiresAt, key);
  entries_.emplace(key, Entry{std::move(value), expiresAt, pos});
}

void Cache::Invalidate(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) eraseLocked(it);
}

void Cache::InvalidatePrefix(const std::string& prefix) {
  std::unique_lock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->first.starts_with(prefix)) eraseLocked(it);
    it = next;
  }
}

void Cache::Sweep() {
  auto now = now_();
  std::unique_lock lock(mu_);
  // The index is ordered by expiry: the lapsed entries are exactly its head.
  while (!byExpiry_.empty() && byExpiry_.begin()->first < now) {
    eraseLocked(entries_.find(byExpiry_.begin()->second));
  }
}

std::size_t Cache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

namespace {

constexpr std::chrono::seconds kSweepInterval{300};

// One tick of the sweep timer chain; the cache lives as long as the process.
void scheduleSweep(std::shared_ptr<boost::asio::steady_timer> timer, Cache* cache) {
  timer->expires_after(kSweepInterval);
  timer->async_wait([timer, cache](const boost::system::error_code& ec) {
    if (ec) return;
    cache->Sweep();
    scheduleSweep(timer, cache);
  });
}

}  // namespace

void Cache::startCleanup(const boost::asio::any_io_executor& ex) {
  scheduleSweep(std::make_shared<boost::asio::steady_timer>(ex), this);
}

}  // namespace rovel::db
