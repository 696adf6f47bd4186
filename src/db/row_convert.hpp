#pragma once
// Rows of the tunnel, subdomain and account tables as records. The queries select the columns in
// the order these routines read them.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "db/account_store.hpp"
#include "db/db.hpp"
#include "db/subdomain_store.hpp"
#include "db/tunnel_store.hpp"

namespace rovel::db {

// id, name, code, local_port, local_host, auth_token, client_id, status, public_url, p2p_info,
// description, total_bytes_in, total_bytes_out, total_connections, expires_at, subdomain_only,
// created_at, updated_at
Result<TunnelRecord> tunnelFromRow(const PgResult& res, int row);

// id, user_email, subdomain, domain_base, token, status, local_port, tunnel_code, created_at,
// updated_at
Result<UserSubdomain> subdomainFromRow(const PgResult& res, int row);

// id, username, email, password_hash, email_verified, auth_type, is_vip, tier, created_at,
// updated_at, last_login_at
Result<UserAccount> accountFromRow(const PgResult& res, int row);

template <class T>
using FromRow = Result<T> (*)(const PgResult&, int);

// Every row of a result as a record.
template <class T>
Result<std::vector<T>> allRows(const PgResult& res, FromRow<T> fromRow) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(res.rows()));
  for (int i = 0; i < res.rows(); ++i) {
    auto rec = fromRow(res, i);
    if (!rec) return rec.error();
    out.push_back(std::move(*rec));
  }
  return out;
}

// At most one record by a query; none when there is no such row.
template <class T>
boost::asio::awaitable<Result<std::optional<T>>> selectOne(Db& db, const char* sql,
                                                           std::vector<Param> params,
                                                           FromRow<T> fromRow) {
  auto res = co_await exec(db, sql, std::move(params));
  if (!res) co_return res.error();
  if (res->rows() == 0) co_return std::optional<T>{};
  auto rec = fromRow(*res, 0);
  if (!rec) co_return rec.error();
  co_return std::optional<T>(std::move(*rec));
}

// Every record a query finds.
template <class T>
boost::asio::awaitable<Result<std::vector<T>>> selectMany(Db& db, const char* sql,
                                                          std::vector<Param> params,
                                                          FromRow<T> fromRow) {
  auto res = co_await exec(db, sql, std::move(params));
  if (!res) co_return res.error();
  co_return allRows(*res, fromRow);
}

}  // namespace rovel::db
