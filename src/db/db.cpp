/*
 * Runs PostgreSQL statements through libpq on pool worker threads, so coroutines never block on
 * the database. exec and execScript lease a connection and run the SQL synchronously inside a job
 * passed to offload. The returned PGresult is wrapped in PgResult, which clears it on destruction
 * and reads cells as text, integers or doubles. ping opens a fresh non-blocking connection that is
 * bounded by a deadline. Db::open checks the connection string before it builds the pool and a
 * cache with a 30-second default TTL.
 */
#include "db/db.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "db/offload.hpp"
#include "db/pool.hpp"
#include "util/time.hpp"

namespace rovel::db {
namespace {

// libpq's messages end in a newline; ours never do.
std::string trimmed(const char* msg) {
  std::string s = msg == nullptr ? "" : msg;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool succeeded(const PGresult* r) {
  if (r == nullptr) return false;
  auto st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// Errors of a failed statement, or of a connection that could not run it at all.
std::string statementError(pg_conn* conn, const PGresult* r) {
  // The result's own message comes first, then the connection's, then a generic text, so the error
  // is never empty.
  auto msg = r != nullptr ? trimmed(PQresultErrorMessage(r)) : "";
  if (msg.empty()) msg = trimmed(PQerrorMessage(conn));
  return msg.empty() ? "statement failed" : msg;
}

Result<PgResult> runStatement(Pool& pool, const char* sql, const std::vector<Param>& params) {
  auto lease = pool.acquire();
  if (!lease) return lease.error();
  std::vector<const char*> values;
  values.reserve(params.size());
  // A disengaged Param becomes a null pointer, which libpq sends as SQL NULL.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Null type, length and format arrays send every parameter as text with server-inferred types,
  // and the trailing 0 asks for text results.
  PGresult* r = PQexecParams(lease->get(), sql, static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0);
  // The result is wrapped before the status check, so it is cleared on every path, including
  // failure.
  PgResult owned(r);
  // The error is read from the leased connection while the lease is still held.
  if (!succeeded(r)) return makeError(statementError(lease->get(), r));
  return owned;
}

Result<PgResult> runScript(Pool& pool, const std::string& script) {
  auto lease = pool.acquire();
  if (!lease) return lease.error();
  // PQexec accepts several semicolon-separated statements and reports only the last result.
  PGresult* r = PQexec(lease->get(), script.c_str());
  PgResult owned(r);
  if (!succeeded(r)) return makeError(statementError(lease->get(), r));
  return owned;
}

std::string connectionError(pg_conn* c) {
  auto msg = trimmed(PQerrorMessage(c));
  return msg.empty() ? "connection failed" : msg;
}

// Connects without blocking past `deadline`, polling the socket libpq asks for.
Status connectWithin(const std::string& conninfo, std::chrono::steady_clock::time_point deadline) {
  // The whole conninfo is given as the dbname value, and expand_dbname = 1 makes libpq parse it as
  // a full connection string.
  const char* keys[] = {"dbname", nullptr};
  const char* vals[] = {conninfo.c_str(), nullptr};
  PgConnPtr conn(PQconnectStartParams(keys, vals, 1));
  if (!conn) return makeError("out of memory");
  if (PQstatus(conn.get()) == CONNECTION_BAD) return makeError(connectionError(conn.get()));
  // WRITING is the state libpq specifies for a just-started connection, so the first poll waits
  // until the socket can be written.
  auto st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) return {};
    if (st == PGRES_POLLING_FAILED) return makeError(connectionError(conn.get()));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked on every pass, so a poll that timed out (n == 0) or was interrupted by EINTR ends
    // here once no time is left.
    if (left.count() <= 0) return Error{ErrorKind::deadline, "timeout expired"};
    pollfd pfd{PQsocket(conn.get()),
               static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return makeError(std::string("poll: ") + std::strerror(errno));
    // PQconnectPoll is advanced only after the socket is ready in the direction it last asked for.
    if (n > 0) st = PQconnectPoll(conn.get());
  }
}

}  // namespace

PgResult::PgResult(pg_result* res) : res_(res) {}
PgResult::~PgResult() = default;
void PgResult::Free::operator()(pg_result* r) const {
  PQclear(r);
}

int PgResult::rows() const {
  return res_ ? PQntuples(res_.get()) : 0;
}

bool PgResult::isNull(int row, int col) const {
  return PQgetisnull(res_.get(), row, col) != 0;
}

std::string PgResult::text(int row, int col) const {
  // NULL reads as an empty string; callers that must tell NULL apart from empty use isNull.
  if (isNull(row, col)) return "";
  return std::string(PQgetvalue(res_.get(), row, col),
                     static_cast<std::size_t>(PQgetlength(res_.get(), row, col)));
}

Result<int64_t> PgResult::int64(int row, int col) const {
  auto s = text(row, col);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The text must be fully consumed and non-empty: "12a", "" (including NULL) and out-of-range
  // values all fail.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return makeError(std::string("column ") + PQfname(res_.get(), col) + ": not an integer: \"" +
                     s + "\"");
  }
  return v;
}

Result<double> PgResult::float64(int row, int col) const {
  auto s = text(row, col);
  char* end = nullptr;
  // strtod also accepts forms such as "1e3"; the end-pointer check rejects trailing text such as
  // "1.5x".
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size()) {
    return makeError(std::string("column ") + PQfname(res_.get(), col) + ": not a number: \"" + s +
                     "\"");
  }
  return v;
}

int64_t PgResult::affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  // PQcmdTuples gives an empty string for commands that report no row count, which reads as 0.
  return (n == nullptr || *n == '\0') ? 0 : std::strtoll(n, nullptr, 10);
}

Db::~Db() = default;

Result<std::unique_ptr<Db>> Db::open(const std::string& conninfo, PoolLimits limits) {
  char* err = nullptr;
  // The string is parsed only to validate it; the parsed options are freed right away, and the
  // pool keeps the raw text.
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? trimmed(err) : "out of memory";
    PQfreemem(err);
    return makeError(std::move(msg));
  }
  PQconninfoFree(opts);
  std::unique_ptr<Db> db(new Db());  // the constructor is private to open()
  db->pool_ = std::make_unique<Pool>(conninfo, limits);
  db->cache_ = std::make_unique<Cache>(std::chrono::seconds(30));
  return db;
}

// The jobs below refer to the coroutine's own parameters, which outlive the suspension: a
// job holding strings by value, built inside the co_await expression, is destroyed twice by
// g++ 12.
boost::asio::awaitable<Result<PgResult>> exec(Db& db, const char* sql, std::vector<Param> params) {
  Pool& pool = db.pool();
  // params is captured by reference; the coroutine frame stays alive until offload completes, so
  // the reference stays valid.
  auto job = [&pool, sql, &params] { return runStatement(pool, sql, params); };
  co_return co_await offload(pool.workers(), job, boost::asio::use_awaitable);
}

boost::asio::awaitable<Status> execScript(Db& db, std::string script) {
  Pool& pool = db.pool();
  auto job = [&pool, &script] { return runScript(pool, script); };
  auto res = co_await offload(pool.workers(), job, boost::asio::use_awaitable);
  if (!res) co_return res.error();
  co_return Status{};
}

boost::asio::awaitable<Status> ping(Db& db, std::chrono::seconds timeout) {
  Pool& pool = db.pool();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is fixed before offload, so time spent waiting for a free worker counts against
  // the timeout.
  auto job = [&pool, deadline] { return connectWithin(pool.conninfo(), deadline); };
  co_return co_await offload(pool.workers(), job, boost::asio::use_awaitable);
}

std::string formatUTC(std::chrono::system_clock::time_point t) {
  return rovel::formatUTC(std::chrono::system_clock::to_time_t(t));
}

std::string nowUTC() {
  return rovel::nowISO();
}

}  // namespace rovel::db
