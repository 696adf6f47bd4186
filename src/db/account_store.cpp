#include "db/account_store.hpp"

#include "db/row_convert.hpp"

namespace rovel::db {
namespace {

constexpr const char* kSelectUserByEmail =
    "SELECT id, username, email, password_hash, email_verified, auth_type, is_vip, tier, "
    "created_at, updated_at, last_login_at FROM user_account WHERE email = $1";

// At most one account by a query; none when there is no such row.
boost::asio::awaitable<Result<std::optional<UserAccount>>> selectOne(Db& db, const char* sql,
                                                                     std::vector<Param> params) {
  auto res = co_await exec(db, sql, std::move(params));
  if (!res) co_return res.error();
  if (res->rows() == 0) co_return std::optional<UserAccount>{};
  auto account = accountFromRow(*res, 0);
  if (!account) co_return account.error();
  co_return std::optional<UserAccount>(std::move(*account));
}

}  // namespace

boost::asio::awaitable<Result<std::optional<UserAccount>>> GetUserByEmail(Db& db,
                                                                          std::string email) {
  co_return co_await selectOne(db, kSelectUserByEmail, params(std::move(email)));
}

}  // namespace rovel::db
