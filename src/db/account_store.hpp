#pragma once
// Registered accounts (table `user_account`). E-mail addresses are compared exactly; callers
// normalise them first. Nothing here is cached.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "db/db.hpp"

namespace rovel::db {

// One `user_account` row. PasswordHash is never written to JSON; LastLoginAt is left out of
// JSON when empty.
struct UserAccount {
  std::string ID;
  std::string Username;  // may be empty; not unique
  std::string Email;     // unique
  std::string PasswordHash;
  bool EmailVerified = false;  // the column is exactly 1
  std::string AuthType;        // "email" or "google"; NULL reads as "email"
  bool IsVIP = false;          // the column is exactly 1
  std::string Tier;            // NULL reads as "vip" when IsVIP, else "normal"
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string LastLoginAt;  // empty when NULL
};

// No such account is nullopt, not an error.
boost::asio::awaitable<Result<std::optional<UserAccount>>> GetUserByEmail(Db& db,
                                                                          std::string email);

}  // namespace rovel::db
