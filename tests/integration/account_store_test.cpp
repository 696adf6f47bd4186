#include "db/account_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/ids.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

namespace rovel::test {
namespace {

using namespace rovel::db;

// A database with the account columns as start-up leaves them (tier and is_vip come from the
// migration). It is not the process's shared one, whose fresh shape the schema tests check.
Result<std::unique_ptr<Db>> openMigrated(const std::string& url) {
  auto opened = runSync(InitDB(url));
  if (!opened) return opened.error();
  auto migrated = runSync(MigrateUserAccountTable(**opened));
  if (!migrated) return migrated.error();
  return std::move(*opened);
}

class AccountStoreTest : public DbTest {
 protected:
  void SetUp() override {
    static const std::string url = createDatabase();
    url_ = url;
    auto opened = openMigrated(url_);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_ = std::move(*opened);
  }

  // An address no other test uses.
  static std::string address() { return newUUID().substr(0, 12) + "@example.com"; }

  // Inserts an account with the given extra columns ("col, ..." and "val, ...") beside the
  // required ones; returns its id.
  std::string insert(const std::string& email, const std::string& columns = "",
                     const std::string& values = "") {
    auto id = newUUID();
    sql("INSERT INTO user_account (id, email, created_at, updated_at" +
        (columns.empty() ? "" : ", " + columns) + ") VALUES ('" + id + "', '" + email +
        "', '2024-01-02T03:04:05Z', '2024-01-02T03:04:06Z'" +
        (values.empty() ? "" : ", " + values) + ")");
    return id;
  }
};

TEST_F(AccountStoreTest, ReadsEveryColumnOfTheRow) {
  auto email = address();
  auto id = insert(email,
                   "username, password_hash, email_verified, auth_type, is_vip, tier, "
                   "last_login_at",
                   "'ann', '$2b$10$hash', 1, 'google', 1, 'svip', '2024-02-03T04:05:06Z'");
  auto got = run(GetUserByEmail(*db_, email));
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(*got);
  const auto& a = **got;
  EXPECT_EQ(a.ID, id);
  EXPECT_EQ(a.Username, "ann");
  EXPECT_EQ(a.Email, email);
  EXPECT_EQ(a.PasswordHash, "$2b$10$hash");
  EXPECT_TRUE(a.EmailVerified);
  EXPECT_EQ(a.AuthType, "google");
  EXPECT_TRUE(a.IsVIP);
  EXPECT_EQ(a.Tier, "svip");
  EXPECT_EQ(a.CreatedAt, "2024-01-02T03:04:05Z");
  EXPECT_EQ(a.UpdatedAt, "2024-01-02T03:04:06Z");
  EXPECT_EQ(a.LastLoginAt, "2024-02-03T04:05:06Z");
}

TEST_F(AccountStoreTest, ColumnDefaultsAndFlagsOtherThanOneReadAsUnset) {
  auto plain = address();
  insert(plain);
  auto got = run(GetUserByEmail(*db_, plain));
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->Username, "");
  EXPECT_FALSE((*got)->EmailVerified);
  EXPECT_EQ((*got)->AuthType, "email");
  EXPECT_FALSE((*got)->IsVIP);
  EXPECT_EQ((*got)->Tier, "normal");
  EXPECT_EQ((*got)->LastLoginAt, "");

  auto two = address();
  insert(two, "email_verified, is_vip", "2, 2");
  got = run(GetUserByEmail(*db_, two));
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_FALSE((*got)->EmailVerified);
  EXPECT_FALSE((*got)->IsVIP);
}

TEST_F(AccountStoreTest, NoAccountIsNoneWithoutError) {
  auto email = "ann." + newUUID() + "@example.com";
  insert(email);
  ASSERT_TRUE(*run(GetUserByEmail(*db_, email)));
  // The address is compared exactly.
  for (const auto& other : {address(), "A" + email.substr(1), email + " ", std::string()}) {
    auto got = run(GetUserByEmail(*db_, other));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_FALSE(*got) << '"' << other << '"';
  }
}

// The schema keeps tier and auth_type NOT NULL; a table that lets them be NULL still reads.
// Its own database, as the table is altered.
TEST(AccountStoreNullColumnsTest, NullTierFollowsVipAndNullAuthTypeIsEmail) {
  auto url = createDatabase();
  auto opened = openMigrated(url);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  execSQL(url,
          "ALTER TABLE user_account ALTER COLUMN tier DROP NOT NULL, "
          "ALTER COLUMN auth_type DROP NOT NULL;"
          "INSERT INTO user_account (id, email, created_at, updated_at, is_vip, tier, auth_type) "
          "VALUES ('a', 'vip@x', 't', 't', 1, NULL, NULL), ('b', 'plain@x', 't', 't', 0, NULL, "
          "'google')");

  auto vip = runSync(GetUserByEmail(**opened, "vip@x"));
  ASSERT_TRUE(vip.ok() && *vip);
  EXPECT_EQ((*vip)->Tier, "vip");
  EXPECT_EQ((*vip)->AuthType, "email");
  auto plain = runSync(GetUserByEmail(**opened, "plain@x"));
  ASSERT_TRUE(plain.ok() && *plain);
  EXPECT_EQ((*plain)->Tier, "normal");
  EXPECT_EQ((*plain)->AuthType, "google");
}

}  // namespace
}  // namespace rovel::test
