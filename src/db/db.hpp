#pragma once
// The database handle: a pool of libpq connections worked by its own threads, so that
// no event-loop thread ever waits on PostgreSQL. Stores await exec(); only this module
// touches libpq's blocking calls.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/cache.hpp"
#include "util/result.hpp"

struct pg_result;

namespace rovel::db {

// One statement parameter in text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;

// A finished statement's rows, owned independently of the connection that ran it.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* res);
  PgResult(PgResult&&) noexcept = default;
  PgResult& operator=(PgResult&&) noexcept = default;
  ~PgResult();

  int rows() const;
  bool isNull(int row, int col) const;
  std::string text(int row, int col) const;  // "" for NULL
  // Integer columns; an unparsable value is an Error naming the column.
  Result<int64_t> int64(int row, int col) const;
  Result<double> float64(int row, int col) const;
  // Rows changed by an INSERT/UPDATE/DELETE.
  int64_t affected() const;

 private:
  struct Free {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Free> res_;
};

struct PoolLimits {
  int maxOpen = 25;
  int maxIdle = 10;
  std::chrono::seconds maxLifetime{300};
  std::chrono::seconds maxIdleTime{60};
};

class Pool;

// The shared handle kept by the Server for the life of the process.
class Db {
 public:
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens the pool on a connection string (URL or key=value form). Nothing connects yet;
  // a malformed string is an Error.
  static Result<std::unique_ptr<Db>> open(const std::string& conninfo, PoolLimits limits = {});

  Cache& cache() { return *cache_; }
  Pool& pool() { return *pool_; }

 private:
  Db() = default;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Cache> cache_;
};

// The parameters of a statement, from strings or optional strings (nullopt is NULL). Built
// outside the co_await expression: g++ 12 rejects braced lists held across a suspension.
template <class... A>
std::vector<Param> params(A&&... a) {
  std::vector<Param> v;
  v.reserve(sizeof...(a));
  (v.emplace_back(std::forward<A>(a)), ...);
  return v;
}

// Runs one statement with numbered parameters ($1, $2, ...) on a pooled connection, off the
// calling thread, and resumes the caller on its own executor.
boost::asio::awaitable<Result<PgResult>> exec(Db& db, const char* sql, std::vector<Param> params);

// Runs a script of several statements without parameters (the schema).
boost::asio::awaitable<Status> execScript(Db& db, std::string script);

// Opens one connection and checks it answers, giving up after `timeout`.
boost::asio::awaitable<Status> ping(Db& db, std::chrono::seconds timeout);

// Current time in the stored form YYYY-MM-DDTHH:MM:SSZ (UTC).
std::string nowUTC();
// Any time in that form.
std::string formatUTC(std::chrono::system_clock::time_point t);

}  // namespace rovel::db
