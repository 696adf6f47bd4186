#pragma once
// A database with the full schema, opened through InitDB, for storage tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/schema.hpp"
#include "pg.hpp"
#include "run_sync.hpp"

namespace rovel::test {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { open(freshDatabaseURL()); }

  // Works on the given database instead (a test that must not see other tests' rows).
  void open(const std::string& url) {
    url_ = url;
    auto opened = runSync(db::InitDB(url_));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_ = std::move(*opened);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runSync(std::move(task));
  }

  std::string query(const std::string& sql) { return querySQL(url_, sql); }
  void sql(const std::string& statement) { execSQL(url_, statement); }

  std::string url_;
  std::unique_ptr<db::Db> db_;
};

}  // namespace rovel::test
