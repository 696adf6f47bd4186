/*
 * Blocking libpq helpers for the tests: each call opens its own connection from a URL, runs one
 * statement, frees the result and the connection through unique_ptr deleters, and turns failures
 * into exceptions. New databases are made on the cluster named by ROVEL_TEST_PG_URL with random
 * names; freshDatabaseURL makes one on its first call and returns that same URL after that.
 */
#include "pg.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

namespace rovel::test {
namespace {

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResFree {
  void operator()(PGresult* r) const { PQclear(r); }
};

std::unique_ptr<PGconn, ConnFree> connect(const std::string& url) {
  // The handle is owned before the status check, so it is freed when the exception unwinds.
  std::unique_ptr<PGconn, ConnFree> c(PQconnectdb(url.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) {
    throw std::runtime_error("connect " + url + ": " + PQerrorMessage(c.get()));
  }
  return c;
}

std::string adminURL() {
  const char* url = std::getenv("ROVEL_TEST_PG_URL");
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error("ROVEL_TEST_PG_URL is not set; run the tests through scripts/test.sh");
  }
  return url;
}

// Swaps the database name of a URL such as postgres://u@h:p/postgres?sslmode=disable.
std::string withDatabase(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  std::string base = url.substr(0, q);
  std::string query = q == std::string::npos ? "" : url.substr(q);
  auto slash = base.rfind('/');
  return base.substr(0, slash + 1) + name + query;
}

}  // namespace

void execSQL(const std::string& url, const std::string& sql) {
  auto c = connect(url);
  std::unique_ptr<PGresult, ResFree> r(PQexec(c.get(), sql.c_str()));
  auto st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    throw std::runtime_error("exec " + sql + ": " + PQerrorMessage(c.get()));
  }
}

std::string querySQL(const std::string& url, const std::string& sql) {
  auto c = connect(url);
  std::unique_ptr<PGresult, ResFree> r(PQexec(c.get(), sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    throw std::runtime_error("query " + sql + ": " + PQerrorMessage(c.get()));
  }
  // An empty result and a NULL both come back as "".
  if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) return "";
  return PQgetvalue(r.get(), 0, 0);
}

std::string createDatabase() {
  std::random_device rd;
  // Two random_device draws make a clash with another test process's database unlikely.
  std::string name = "rovel_t" + std::to_string(rd()) + std::to_string(rd() % 100000);
  auto admin = adminURL();
  execSQL(admin, "CREATE DATABASE " + name);
  return withDatabase(admin, name);
}

const std::string& freshDatabaseURL() {
  // The function-local static runs createDatabase once, on first use, even when several threads
  // call it.
  static const std::string url = createDatabase();
  return url;
}

}  // namespace rovel::test
