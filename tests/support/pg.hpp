#pragma once
// A fresh database per test process on the throwaway cluster named by ROVEL_TEST_PG_URL
// (a URL of the cluster's maintenance database, set by scripts/test.sh).
#include <string>

namespace rovel::test {

// Creates (once per process) a new, empty database and returns its connection URL.
// Fails the test run when ROVEL_TEST_PG_URL is unset.
const std::string& freshDatabaseURL();

// Creates another new database (for tests that need a pristine schema) and returns its URL.
std::string createDatabase();

// Runs SQL on the given database with a direct blocking connection; throws on error.
void execSQL(const std::string& url, const std::string& sql);

// The first column of the first row of a query, or "" when no row/NULL.
std::string querySQL(const std::string& url, const std::string& sql);

}  // namespace rovel::test
