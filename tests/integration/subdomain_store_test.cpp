/*
 * Exercises the user-subdomain store against a live database through the DbTest fixture. Each test
 * makes rows with fresh labels and owners, calls the store through run(), and checks both the
 * returned records and raw SQL counts on the tables. bound() repeats the admission sequence:
 * create a subdomain, create a tunnel carrying its token, then record the tunnel code on the
 * subdomain. Later tests use that link to see token regeneration, status changes and deletion
 * reach the tunnel and the rows hanging off it. Rows from other tests can remain, so whole-table
 * checks use only relative order or lower bounds.
 */
#include "db/subdomain_store.hpp"

#include <gtest/gtest.h>

#include "db/ids.hpp"
#include "support/db_fixture.hpp"

namespace rovel::test {
namespace {

using namespace rovel::db;

// The helpers hand out unique labels and owners, so tests never clash on the label-per-base
// uniqueness or on per-owner counts, even with rows left over from earlier tests.
class SubdomainStoreTest : public DbTest {
 protected:
  // Labels and owners no other test uses.
  static std::string label() { return "s" + newUUID().substr(0, 10); }
  static std::string owner() { return newUUID().substr(0, 8) + "@example.com"; }

  // The default base is the one the tests compare against, so plain make() calls all land under
  // it.
  UserSubdomain make(const std::string& email, const std::string& name,
                     const std::string& base = "t.rovel.example") {
    auto s = run(CreateUserSubdomain(*db_, email, name, base));
    EXPECT_TRUE(s.ok()) << s.error().message;
    return *s;
  }
  // A subdomain with a bound tunnel, as the admission leaves it.
  std::pair<UserSubdomain, TunnelRecord> bound() {
    auto email = owner();
    auto s = make(email, label());
    // The tunnel reuses the subdomain's token and label, and takes the owner email so its
    // description can name the owner.
    auto t = run(CreateTunnelForSubdomain(*db_, s.Token, s.Subdomain, email));
    EXPECT_TRUE(t.ok()) << t.error().message;
    // Recording the code on the subdomain is a separate call; the tests below reach the tunnel
    // from the subdomain through this link.
    EXPECT_TRUE(run(UpdateSubdomainTunnelCode(*db_, s.ID, t->code)).ok());
    return {s, *t};
  }
  // query returns text, so callers compare the count with strings such as "1".
  std::string count(const std::string& table, const std::string& where) {
    return query("SELECT count(*) FROM " + table + " WHERE " + where);
  }
};

TEST_F(SubdomainStoreTest, CreateReturnsAnActiveUnboundRow) {
  auto email = owner();
  auto s = make(email, "blog");
  EXPECT_EQ(s.UserEmail, email);
  EXPECT_EQ(s.Subdomain, "blog");
  EXPECT_EQ(s.DomainBase, "t.rovel.example");
  EXPECT_EQ(s.Status, "active");
  EXPECT_EQ(s.LocalPort, 0);
  EXPECT_EQ(s.TunnelCode, "");
  // Generated tokens are 36 characters and start with the prefix, the same shape as tunnel tokens.
  EXPECT_EQ(s.Token.size(), 36u);
  EXPECT_EQ(s.Token.rfind("rov_", 0), 0u);
  EXPECT_EQ(s.CreatedAt, s.UpdatedAt);
  // An unbound row stores tunnel_code as SQL NULL, even though the record shows an empty string.
  EXPECT_EQ(query("SELECT count(*) FROM user_subdomain WHERE id = '" + s.ID +
                  "' AND tunnel_code IS NULL"),
            "1");

  // The same label under the same base is taken; under another base it is free.
  EXPECT_FALSE(run(CreateUserSubdomain(*db_, owner(), "blog", "t.rovel.example")).ok());
  auto other = make(email, "blog", "u.rovel.example");

  // Lookup by name and base tells apart the two rows that share a label.
  auto a = run(GetUserSubdomainByNameAndBase(*db_, "blog", "t.rovel.example"));
  auto b = run(GetUserSubdomainByNameAndBase(*db_, "blog", "u.rovel.example"));
  ASSERT_TRUE(a.ok() && *a && b.ok() && *b);
  EXPECT_EQ((*a)->ID, s.ID);
  EXPECT_EQ((*b)->ID, other.ID);
  // Lookup by name alone may return either row with that label, so only the label is checked.
  auto any = run(GetUserSubdomainByName(*db_, "blog"));
  ASSERT_TRUE(any.ok() && *any);
  EXPECT_EQ((*any)->Subdomain, "blog");
  // A missing row is an ok result holding an empty pointer, not an error.
  EXPECT_FALSE(*run(GetUserSubdomainByName(*db_, label())));
  EXPECT_FALSE(*run(GetSubdomainByID(*db_, newUUID())));

  // Counts are per owner and base: one row under each of the two bases, none under an unused one.
  EXPECT_EQ(*run(CountUserSubdomainsByBase(*db_, email, "t.rovel.example")), 1);
  EXPECT_EQ(*run(CountUserSubdomainsByBase(*db_, email, "u.rovel.example")), 1);
  EXPECT_EQ(*run(CountUserSubdomainsByBase(*db_, email, "v.rovel.example")), 0);
}

TEST_F(SubdomainStoreTest, ListsAreOldestFirst) {
  auto email = owner();
  auto second = make(email, label());
  auto first = make(email, label());
  // The row made later is backdated so that it must come first, which rules out ordering by
  // insertion.
  sql("UPDATE user_subdomain SET created_at = '2020-01-01T00:00:00Z' WHERE id = '" + first.ID +
      "'");
  auto mine = run(ListUserSubdomains(*db_, email));
  ASSERT_TRUE(mine.ok());
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].ID, first.ID);
  EXPECT_EQ((*mine)[1].ID, second.ID);
  EXPECT_TRUE(run(ListUserSubdomains(*db_, owner()))->empty());

  // The full list includes other tests' rows, so only pairwise order is checked.
  auto all = run(ListAllSubdomains(*db_));
  ASSERT_TRUE(all.ok());
  EXPECT_GE(all->size(), 2u);
  for (std::size_t i = 1; i < all->size(); ++i) {
    // The times are compared as strings, which orders them correctly only while all values share
    // one fixed-width format.
    EXPECT_LE((*all)[i - 1].CreatedAt, (*all)[i].CreatedAt);
  }
}

TEST_F(SubdomainStoreTest, TokenLookupCachesTheRowAndItsAbsence) {
  auto s = make(owner(), label());
  auto hit = run(GetSubdomainByToken(*db_, s.Token));
  ASSERT_TRUE(hit.ok() && *hit);
  EXPECT_EQ((*hit)->ID, s.ID);

  auto missing = genToken();
  EXPECT_EQ(*run(GetSubdomainByToken(*db_, missing)), nullptr);
  // Raw SQL changes the row without the store, so only cached answers can explain the next two
  // results.
  sql("UPDATE user_subdomain SET token = '" + missing + "' WHERE id = '" + s.ID + "'");
  EXPECT_EQ(*run(GetSubdomainByToken(*db_, missing)), nullptr);  // absence still cached
  EXPECT_NE(*run(GetSubdomainByToken(*db_, s.Token)), nullptr);  // and so is the old row
}

TEST_F(SubdomainStoreTest, TunnelForSubdomainIsBoundAndSharesItsToken) {
  auto [s, t] = bound();
  EXPECT_EQ(t.name, s.Subdomain);
  EXPECT_EQ(t.auth_token, s.Token);
  EXPECT_EQ(t.description, "subdomain:" + s.Subdomain + " user:" + s.UserEmail);
  EXPECT_TRUE(t.subdomain_only);
  EXPECT_EQ(t.status, "offline");
  EXPECT_FALSE(t.client_id || t.expires_at || t.local_port);
  // Checked through SQL as well, so the flag is confirmed as stored and not only set in the
  // returned record.
  EXPECT_EQ(count("tunnel", "code = '" + t.code + "' AND subdomain_only = 1"), "1");

  auto after = *run(GetSubdomainByID(*db_, s.ID));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->TunnelCode, t.code);
  // Binding a tunnel leaves the status active.
  EXPECT_EQ(after->Status, "active");

  // A second tunnel with the same token is refused by the database.
  EXPECT_FALSE(run(CreateTunnelForSubdomain(*db_, s.Token, "again", s.UserEmail)).ok());
}

TEST_F(SubdomainStoreTest, TunnelCodeAndStatusUpdates) {
  auto [s, t] = bound();
  // Clearing the code with an empty string stores NULL and also switches the status to inactive.
  ASSERT_TRUE(run(UpdateSubdomainTunnelCode(*db_, s.ID, "")).ok());
  EXPECT_EQ(count("user_subdomain", "id = '" + s.ID +
                                        "' AND tunnel_code IS NULL AND status = "
                                        "'inactive'"),
            "1");

  ASSERT_TRUE(run(UpdateSubdomainStatus(*db_, s.ID, "paused")).ok());
  EXPECT_EQ((*run(GetSubdomainByID(*db_, s.ID)))->Status, "paused");

  // Backdating updated_at lets the heartbeat's new timestamp be shown to be later.
  sql("UPDATE user_subdomain SET updated_at = '2000-01-01T00:00:00Z' WHERE id = '" + s.ID + "'");
  auto beat = run(HeartbeatSubdomain(*db_, s.ID));
  // A heartbeat reactivates a paused row and returns the refreshed record.
  ASSERT_TRUE(beat.ok() && *beat);
  EXPECT_EQ((*beat)->Status, "active");
  EXPECT_GT((*beat)->UpdatedAt, "2000-01-01T00:00:00Z");
  // An unknown id is not an error; the heartbeat gives an ok, empty result.
  auto none = run(HeartbeatSubdomain(*db_, newUUID()));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(SubdomainStoreTest, RegenerateKeepsTunnelTokenInStep) {
  auto [s, t] = bound();
  auto fresh = run(RegenerateSubdomainToken(*db_, s.ID));
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_NE(fresh->Token, s.Token);
  EXPECT_EQ(fresh->Token.size(), 36u);
  // The bound tunnel's auth_token is rewritten too, so the subdomain and its tunnel keep the same
  // token.
  EXPECT_EQ(query("SELECT auth_token FROM tunnel WHERE code = '" + t.code + "'"), fresh->Token);

  // Unbound: only the subdomain changes.
  auto lone = make(owner(), label());
  auto lonely = run(RegenerateSubdomainToken(*db_, lone.ID));
  ASSERT_TRUE(lonely.ok());
  EXPECT_NE(lonely->Token, lone.Token);

  // Unlike the heartbeat, a missing id is an error with a fixed message.
  auto missing = run(RegenerateSubdomainToken(*db_, newUUID()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "subdomain not found");
}

TEST_F(SubdomainStoreTest, DeleteRemovesTheTunnelAndEverythingHangingOffIt) {
  auto [s, t] = bound();
  // Dependent rows are added by hand: a log keyed by tunnel id, plus a TCP port and an extra
  // subdomain keyed by tunnel code.
  sql("INSERT INTO tunnel_log (id, tunnel_id, action, message, created_at) VALUES ('" + newUUID() +
      "', '" + t.id + "', 'connect', 'm', 'x')");
  // The varied public port keeps repeated runs from colliding on a public port that is already
  // held.
  sql("INSERT INTO tunnel_tcp_port (id, tunnel_code, local_port, public_port, created_at) "
      "VALUES ('" +
      newUUID() + "', '" + t.code + "', 22, " + std::to_string(40000 + secureUniform(20000)) +
      ", 'x')");
  sql("INSERT INTO tunnel_subdomain (id, tunnel_code, subdomain, local_port, created_at) VALUES "
      "('" +
      newUUID() + "', '" + t.code + "', '" + label() + "', 80, 'x')");
  auto keep = bound();  // another subdomain's tunnel stays

  ASSERT_TRUE(run(DeleteUserSubdomain(*db_, s.ID)).ok());
  EXPECT_EQ(count("user_subdomain", "id = '" + s.ID + "'"), "0");
  // Deletion cascades to the bound tunnel and, through it, to the rows keyed by its id and code.
  EXPECT_EQ(count("tunnel", "code = '" + t.code + "'"), "0");
  EXPECT_EQ(count("tunnel_log", "tunnel_id = '" + t.id + "'"), "0");
  EXPECT_EQ(count("tunnel_tcp_port", "tunnel_code = '" + t.code + "'"), "0");
  EXPECT_EQ(count("tunnel_subdomain", "tunnel_code = '" + t.code + "'"), "0");
  EXPECT_EQ(count("tunnel", "code = '" + keep.second.code + "'"), "1");

  // A second delete reports not found instead of succeeding quietly.
  auto again = run(DeleteUserSubdomain(*db_, s.ID));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "subdomain not found");

  // Unbound subdomains go on their own.
  auto lone = make(owner(), label());
  ASSERT_TRUE(run(DeleteUserSubdomain(*db_, lone.ID)).ok());
  EXPECT_EQ(count("user_subdomain", "id = '" + lone.ID + "'"), "0");
}

}  // namespace
}  // namespace rovel::test
