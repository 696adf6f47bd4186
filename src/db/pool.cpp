#include "db/pool.hpp"

#include <libpq-fe.h>

#include <algorithm>

namespace rovel::db {

void PgConnFree::operator()(pg_conn* c) const {
  PQfinish(c);
}

namespace {

std::string trimmed(const char* msg) {
  std::string s = msg == nullptr ? "" : msg;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// One worker per connection the pool may open: a statement waits for a connection, never
// for a thread.
Pool::Pool(std::string conninfo, PoolLimits limits)
    : conninfo_(std::move(conninfo)),
      limits_(limits),
      workers_(static_cast<std::size_t>(std::max(1, limits.maxOpen))) {}

Pool::~Pool() {
  workers_.join();
}

Pool::Lease::~Lease() {
  if (pool_ != nullptr) pool_->release(std::move(conn_));
}

bool Pool::reusable(const Conn& c, SteadyClock::time_point now) const {
  return PQstatus(c.pg.get()) == CONNECTION_OK && PQtransactionStatus(c.pg.get()) == PQTRANS_IDLE &&
         now - c.born < limits_.maxLifetime && now - c.lastUsed < limits_.maxIdleTime;
}

Result<Pool::Lease> Pool::acquire() {
  std::vector<Conn> stale;  // closed outside the lock: PQfinish talks to the server
  std::unique_lock lock(mu_);
  for (;;) {
    auto now = SteadyClock::now();
    while (!idle_.empty()) {
      Conn c = std::move(idle_.back());
      idle_.pop_back();
      if (reusable(c, now)) {
        lock.unlock();
        return Lease(this, std::move(c));
      }
      --open_;
      stale.push_back(std::move(c));
    }
    if (open_ < limits_.maxOpen) break;
    freed_.wait(lock);
  }
  ++open_;
  lock.unlock();
  stale.clear();

  PgConnPtr pg(PQconnectdb(conninfo_.c_str()));
  if (!pg || PQstatus(pg.get()) != CONNECTION_OK) {
    std::string msg = pg ? trimmed(PQerrorMessage(pg.get())) : "out of memory";
    pg.reset();
    {
      std::lock_guard g(mu_);
      --open_;
    }
    freed_.notify_one();
    return makeError(std::move(msg));
  }
  // Server notices ("... already exists, skipping") are expected and would go to stderr.
  PQsetNoticeProcessor(
      pg.get(), [](void*, const char*) {}, nullptr);
  auto now = SteadyClock::now();
  return Lease(this, Conn{std::move(pg), now, now});
}

void Pool::release(Conn conn) {
  auto now = SteadyClock::now();
  conn.lastUsed = now;
  std::vector<Conn> closing;
  {
    std::lock_guard g(mu_);
    // Idle connections past their idle time go now rather than at the next acquire.
    std::erase_if(idle_, [&](Conn& c) {
      if (reusable(c, now)) return false;
      closing.push_back(std::move(c));
      --open_;
      return true;
    });
    if (reusable(conn, now) && static_cast<int>(idle_.size()) < limits_.maxIdle) {
      idle_.push_back(std::move(conn));
    } else {
      closing.push_back(std::move(conn));
      --open_;
    }
  }
  freed_.notify_one();
}

}  // namespace rovel::db
