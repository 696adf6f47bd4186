#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/db_fixture.hpp"

namespace rovel::test {
namespace {

using namespace rovel::db;

TEST_F(DbTest, LostConnectionsAreReplaced) {
  ASSERT_TRUE(run(exec(*db_, "SELECT 1", {})).ok());  // one idle connection now pooled
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid()");
  // The pooled connection is dead; at most the statement that finds out fails.
  auto first = run(exec(*db_, "SELECT 1", {}));
  if (!first.ok()) {
    EXPECT_FALSE(first.error().message.empty());
  }
  auto second = run(exec(*db_, "SELECT $1::int + 1", params("41")));
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(*second->int64(0, 0), 42);
}

TEST_F(DbTest, StatementErrorsCarryTheServerMessage) {
  auto r = run(exec(*db_, "SELECT * FROM no_such_table", {}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("relation \"no_such_table\" does not exist"), std::string::npos)
      << r.error().message;
  EXPECT_NE(r.error().message.back(), '\n');

  auto nulls = run(exec(*db_, "SELECT $1::text IS NULL, $2::text", params(std::nullopt, "x")));
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->text(0, 0), "t");
  EXPECT_EQ(nulls->text(0, 1), "x");
  auto bad = nulls->int64(0, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("text"), std::string::npos) << bad.error().message;
}

boost::asio::awaitable<void> sleepBriefly(Db* db, int* done) {
  auto r = co_await exec(*db, "SELECT pg_sleep(0.02)", {});
  EXPECT_TRUE(r.ok()) << r.error().message;
  ++*done;
}

TEST_F(DbTest, ManyConcurrentStatementsShareThePool) {
  // More statements in flight than the pool may open: they wait for a connection.
  boost::asio::io_context io;
  int done = 0;
  for (int i = 0; i < 60; ++i) {
    boost::asio::co_spawn(io, sleepBriefly(db_.get(), &done),
                          [](std::exception_ptr e) { EXPECT_FALSE(e); });
  }
  io.run();
  EXPECT_EQ(done, 60);
  // Only the idle allowance stays open afterwards (plus this query's own connection).
  EXPECT_LE(std::stoi(query("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                            "current_database()")),
            10 + 1);
}

}  // namespace
}  // namespace rovel::test
