/*
 * Copies one result row into a record by fixed column position, reading nullable text columns as
 * optional strings and numeric columns through PgResult::int64, whose first parse failure is
 * returned as the Error instead of a partial record.
 */
#include "db/row_convert.hpp"

namespace rovel::db {
namespace {

std::optional<std::string> optText(const PgResult& res, int row, int col) {
  if (res.isNull(row, col)) return std::nullopt;
  return res.text(row, col);
}

// An INTEGER 0/1 column: set only when it is exactly 1 (NULL and any other number are not).
Result<bool> flagIsOne(const PgResult& res, int row, int col) {
  if (res.isNull(row, col)) return false;
  auto v = res.int64(row, col);
  if (!v) return v.error();
  // So a stored 2 reads as false here, while subdomain_only in tunnelFromRow treats any nonzero
  // value as true.
  return *v == 1;
}

}  // namespace

Result<TunnelRecord> tunnelFromRow(const PgResult& res, int row) {
  TunnelRecord t;
  t.id = res.text(row, 0);
  t.name = res.text(row, 1);
  t.code = res.text(row, 2);
  if (!res.isNull(row, 3)) {
    auto port = res.int64(row, 3);
    if (!port) return port.error();
    // A NULL port leaves local_port as the record's default.
    t.local_port = *port;
  }
  t.local_host = optText(res, row, 4);
  t.auth_token = optText(res, row, 5);
  t.client_id = optText(res, row, 6);
  t.status = res.text(row, 7);
  t.public_url = optText(res, row, 8);
  t.p2p_info = optText(res, row, 9);
  t.description = res.text(row, 10);
  // Columns 11, 12 and 13 fill the three counters in this order; unlike local_port they are parsed
  // without a NULL check, and the schema declares them NOT NULL.
  int64_t* totals[] = {&t.total_bytes_in, &t.total_bytes_out, &t.total_connections};
  for (int i = 0; i < 3; ++i) {
    auto v = res.int64(row, 11 + i);
    if (!v) return v.error();
    *totals[i] = *v;
  }
  t.expires_at = optText(res, row, 14);
  auto sub = res.int64(row, 15);
  if (!sub) return sub.error();
  t.subdomain_only = *sub != 0;
  t.created_at = res.text(row, 16);
  t.updated_at = res.text(row, 17);
  return t;
}

Result<UserSubdomain> subdomainFromRow(const PgResult& res, int row) {
  UserSubdomain s;
  s.ID = res.text(row, 0);
  s.UserEmail = res.text(row, 1);
  s.Subdomain = res.text(row, 2);
  s.DomainBase = res.text(row, 3);
  s.Token = res.text(row, 4);
  s.Status = res.text(row, 5);
  if (!res.isNull(row, 6)) {
    auto port = res.int64(row, 6);
    if (!port) return port.error();
    s.LocalPort = *port;
  }
  s.TunnelCode = res.text(row, 7);
  s.CreatedAt = res.text(row, 8);
  s.UpdatedAt = res.text(row, 9);
  return s;
}

Result<UserAccount> accountFromRow(const PgResult& res, int row) {
  UserAccount a;
  a.ID = res.text(row, 0);
  a.Username = res.text(row, 1);
  a.Email = res.text(row, 2);
  a.PasswordHash = res.text(row, 3);
  auto verified = flagIsOne(res, row, 4);
  if (!verified) return verified.error();
  a.EmailVerified = *verified;
  // A NULL auth_type reads as "email", the value the column defaults to.
  a.AuthType = res.isNull(row, 5) ? "email" : res.text(row, 5);
  auto vip = flagIsOne(res, row, 6);
  if (!vip) return vip.error();
  a.IsVIP = *vip;
  // Our schema never leaves tier NULL, but a column that allows NULL still reads sensibly.
  if (res.isNull(row, 7)) {
    // Example: a NULL tier with is_vip = 1 reads as "vip", with 0 as "normal".
    a.Tier = a.IsVIP ? "vip" : "normal";
  } else {
    a.Tier = res.text(row, 7);
  }
  a.CreatedAt = res.text(row, 8);
  a.UpdatedAt = res.text(row, 9);
  a.LastLoginAt = res.text(row, 10);
  return a;
}

}  // namespace rovel::db
