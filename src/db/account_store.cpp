/*
 * Fetches one account by exact e-mail: the query is bound to the e-mail as its only parameter and
 * passed to selectOne with accountFromRow as the row converter.
 */
#include "db/account_store.hpp"

#include "db/row_convert.hpp"

namespace rovel::db {
namespace {

constexpr const char* kSelectUserByEmail =
    "SELECT id, username, email, password_hash, email_verified, auth_type, is_vip, tier, "
    "created_at, updated_at, last_login_at FROM user_account WHERE email = $1";

}  // namespace

boost::asio::awaitable<Result<std::optional<UserAccount>>> GetUserByEmail(Db& db,
                                                                          std::string email) {
  co_return co_await selectOne(db, kSelectUserByEmail, params(std::move(email)), accountFromRow);
}

}  // namespace rovel::db
