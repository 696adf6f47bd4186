#pragma once
// Rows of the tunnel, subdomain and account tables as records. The queries select the columns in
// the order these routines read them.
#include "db/account_store.hpp"
#include "db/db.hpp"
#include "db/subdomain_store.hpp"
#include "db/tunnel_store.hpp"

namespace rovel::db {

// id, name, code, local_port, local_host, auth_token, client_id, status, public_url, p2p_info,
// description, total_bytes_in, total_bytes_out, total_connections, expires_at, subdomain_only,
// created_at, updated_at
Result<TunnelRecord> tunnelFromRow(const PgResult& res, int row);
Result<std::vector<TunnelRecord>> tunnelsFromRows(const PgResult& res);

// id, user_email, subdomain, domain_base, token, status, local_port, tunnel_code, created_at,
// updated_at
Result<UserSubdomain> subdomainFromRow(const PgResult& res, int row);
Result<std::vector<UserSubdomain>> subdomainsFromRows(const PgResult& res);

// id, username, email, password_hash, email_verified, auth_type, is_vip, tier, created_at,
// updated_at, last_login_at
Result<UserAccount> accountFromRow(const PgResult& res, int row);

}  // namespace rovel::db
