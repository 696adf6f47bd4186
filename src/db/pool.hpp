#pragma once
// The libpq connection pool behind Db. Its methods block: call them on the pool's own
// worker threads only (see offload.hpp), never on an event-loop thread.
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/db.hpp"

struct pg_conn;

namespace rovel::db {

struct PgConnFree {
  void operator()(pg_conn* c) const;
};
using PgConnPtr = std::unique_ptr<pg_conn, PgConnFree>;

class Pool {
 public:
  using SteadyClock = std::chrono::steady_clock;

  Pool(std::string conninfo, PoolLimits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  struct Conn {
    PgConnPtr pg;
    SteadyClock::time_point born;
    SteadyClock::time_point lastUsed;
  };

  // A borrowed connection; goes back to the pool (or is closed) when it is destroyed.
  class Lease {
   public:
    Lease(Pool* pool, Conn conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    pg_conn* get() const { return conn_.pg.get(); }

   private:
    Pool* pool_;
    Conn conn_;
  };

  // Hands out an idle connection or opens a new one; waits while all are busy.
  Result<Lease> acquire();

  boost::asio::thread_pool& workers() { return workers_; }
  const std::string& conninfo() const { return conninfo_; }
  const PoolLimits& limits() const { return limits_; }

 private:
  void release(Conn conn);
  bool reusable(const Conn& c, SteadyClock::time_point now) const;

  std::string conninfo_;
  PoolLimits limits_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Conn> idle_;  // most recently used last
  int open_ = 0;            // idle plus lent out plus being opened
  // Declared last: its threads are joined first, while the rest of the pool still exists.
  boost::asio::thread_pool workers_;
};

}  // namespace rovel::db
