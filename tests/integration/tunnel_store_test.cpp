/*
 * Exercises the tunnel store against a live database through the DbTest fixture. It covers
 * creating named tunnels and per-client free tunnels; lookups by code, token and client id; the
 * read cache behind those lookups; traffic counters, logs, TCP port mappings and bulk cleanup.
 * Many tests change rows with raw SQL and then read through the store. A stale answer proves the
 * value came from the cache, and a fresh one proves that an update dropped the cached entry. A
 * status update drops a code's cached absence and every cached client-id entry. Rows from other
 * tests remain, so whole-table checks use relative order or lower bounds.
 */
#include "db/tunnel_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "db/ids.hpp"
#include "support/db_fixture.hpp"

namespace rovel::test {
namespace {

using namespace rovel::db;

// Seconds since the epoch of a stored time.
std::time_t parseUTC(const std::string& s) {
  // strptime with this fixed format followed by timegm reads the text as UTC, so the difference
  // between two stored times is plain seconds; a failed parse is reported along with the string.
  std::tm tm{};
  EXPECT_NE(strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << s;
  return timegm(&tm);
}

class TunnelStoreTest : public DbTest {
 protected:
  // The default token is empty, and the store then generates one, as the first test checks.
  TunnelRecord create(const std::string& name = "named", const std::string& token = "") {
    auto t = run(CreateTunnel(*db_, name, "desc", token));
    EXPECT_TRUE(t.ok()) << t.error().message;
    return *t;
  }
  // A failed lookup is recorded and then returned as nullptr, so callers see it only as a test
  // failure and never as an error value.
  TunnelPtr byCode(const std::string& code) {
    auto r = run(GetTunnel(*db_, code));
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : nullptr;
  }
  TunnelPtr byClient(const std::string& id) {
    auto r = run(GetTunnelByClientID(*db_, id));
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : nullptr;
  }
  // A client id no other test uses.
  static std::string clientID() { return "cli" + newUUID().substr(0, 13); }
};

TEST_F(TunnelStoreTest, CreateTunnelStoresTheRecordItReturns) {
  auto t = create("web");
  EXPECT_EQ(t.name, "web");
  EXPECT_EQ(t.status, "offline");
  ASSERT_TRUE(t.auth_token);
  EXPECT_EQ(t.auth_token->size(), 36u);
  // Generated tokens are 36 characters long and start with the prefix.
  EXPECT_EQ(t.auth_token->rfind("rov_", 0), 0u);
  EXPECT_EQ(t.created_at, t.updated_at);
  EXPECT_FALSE(t.local_port || t.client_id || t.expires_at || t.p2p_info || t.public_url);

  auto read = byCode(t.code);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, t.id);
  EXPECT_EQ(read->auth_token, t.auth_token);
  EXPECT_EQ(read->description, "desc");
  EXPECT_FALSE(read->subdomain_only);
  EXPECT_FALSE(read->local_port.has_value());

  // A token supplied by the caller is stored exactly as given.
  auto given = create("given", "rov_given" + newUUID());
  EXPECT_EQ(given.auth_token->rfind("rov_given", 0), 0u);
  auto byToken = run(GetTunnelByToken(*db_, *given.auth_token));
  ASSERT_TRUE(byToken.ok() && *byToken);
  EXPECT_EQ((*byToken)->id, given.id);

  // A duplicate token is the database's unique-constraint error.
  auto dup = run(CreateTunnel(*db_, "dup", "", *given.auth_token));
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().message.find("duplicate key"), std::string::npos) << dup.error().message;
}

TEST_F(TunnelStoreTest, LookupByCodeIgnoresCaseAndCachesUnderUpperCase) {
  auto t = create();
  std::string lower = t.code;
  // Each char is cast through unsigned char, since std::tolower on a negative char is undefined.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto found = byCode(lower);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, t.id);
  // The cache entry is keyed by the stored code, not by the lowercased argument, so lookups in
  // either case share one entry.
  EXPECT_TRUE(db_->cache().Get("tunnel:code:" + t.code).found);
  EXPECT_FALSE(db_->cache().Get("tunnel:code:" + lower).found);
}

TEST_F(TunnelStoreTest, MissingCodeIsCachedAbsentUntilAStatusChangeDropsIt) {
  auto code = genCode();
  EXPECT_EQ(byCode(code), nullptr);
  // The row is inserted with raw SQL after the miss, so the store's cache still holds the absence.
  sql("INSERT INTO tunnel (id, name, code, auth_token, created_at, updated_at) VALUES ('" +
      newUUID() + "', 'late', '" + code + "', 'rov_" + newUUID() + "', 'x', 'x')");
  EXPECT_EQ(byCode(code), nullptr);  // answered from the cache

  // The status update for this code drops the cached absence and also reaches the new row, as the
  // status read back shows.
  ASSERT_TRUE(run(UpdateTunnelStatus(*db_, code, "online")).ok());
  auto t = byCode(code);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, "online");
}

TEST_F(TunnelStoreTest, LookupsReturnErrorsWithoutCaching) {
  // A value the column cannot hold makes the read fail; nothing is cached then.
  auto code = genCode();
  sql("INSERT INTO tunnel (id, name, code, auth_token, created_at, updated_at) VALUES ('" +
      newUUID() + "', 'x', '" + code + "', 'rov_" + newUUID() + "', 'x', 'x')");
  auto r = run(GetTunnel(*db_, code));
  ASSERT_TRUE(r.ok());
  // Renaming a column that the read selects makes the next uncached read fail, with the column
  // name in the error message.
  sql("ALTER TABLE tunnel RENAME COLUMN p2p_info TO p2p_info_gone");
  // The entry from the successful read above must go, or the failing query would never run.
  db_->cache().Invalidate("tunnel:code:" + code);
  auto failed = run(GetTunnel(*db_, code));
  // The column is restored before any ASSERT can end the test, so later tests in the process see
  // the normal schema.
  sql("ALTER TABLE tunnel RENAME COLUMN p2p_info_gone TO p2p_info");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("p2p_info"), std::string::npos);
  EXPECT_FALSE(db_->cache().Get("tunnel:code:" + code).found);
}

TEST_F(TunnelStoreTest, FreeTunnelIsNamedFromTheClientAndLastsADay) {
  // Eight fixed letters followed by four more show that the name is built from the first eight
  // characters of the client id.
  auto id = "abcdefgh" + newUUID().substr(0, 4);
  auto t = run(CreateTunnelForClient(*db_, id));
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->name, "free-abcdefgh");
  EXPECT_EQ(t->client_id, id);
  EXPECT_EQ(t->description, "");
  ASSERT_TRUE(t->expires_at);
  // Expiry is the creation time plus 86400 seconds, which is one day.
  EXPECT_EQ(parseUTC(*t->expires_at) - parseUTC(t->created_at), 86400);

  auto read = byClient(id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->expires_at, t->expires_at);

  auto before = query("SELECT count(*) FROM tunnel");
  // Ids of 0, 1 and 7 characters are refused; 7 sits just under the eight-character minimum.
  for (const char* shortID : {"", "a", "abcdefg"}) {
    auto refused = run(CreateTunnelForClient(*db_, shortID));
    ASSERT_FALSE(refused.ok()) << shortID;
    EXPECT_EQ(refused.error().message, "client_id must be at least 8 characters");
  }
  // The unchanged row count shows a refused id writes nothing.
  EXPECT_EQ(query("SELECT count(*) FROM tunnel"), before);
}

TEST_F(TunnelStoreTest, ClientLookupTakesTheNewestRow) {
  auto id = clientID();
  // Rows go in out of order, with the creation time also used as the name, so the name read back
  // shows the latest created_at wins and not the last insert.
  for (const char* created :
       {"2025-01-01T00:00:00Z", "2025-03-01T00:00:00Z", "2025-02-01T00:00:00Z"}) {
    sql(std::string("INSERT INTO tunnel (id, name, code, auth_token, client_id, created_at, "
                    "updated_at) VALUES ('") +
        newUUID() + "', '" + created + "', '" + genCode() + "', 'rov_" + newUUID() + "', '" + id +
        "', '" + created + "', 'x')");
  }
  auto t = byClient(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "2025-03-01T00:00:00Z");
}

TEST_F(TunnelStoreTest, ResetGivesAFreshIdentityAndDropsTheOldCode) {
  auto id = clientID();
  auto created = run(CreateTunnelForClient(*db_, id));
  ASSERT_TRUE(created.ok());
  auto old = *created;
  // Every mutable field is set and the row is backdated, so the reset can be shown to clear each
  // field while keeping the tunnel's identity.
  ASSERT_TRUE(run(UpdateTunnelClientInfo(*db_, old.code, 8080, "127.0.0.1")).ok());
  ASSERT_TRUE(run(UpdateTunnelP2PInfo(*db_, old.code, "{\"a\":1}", "http://x")).ok());
  ASSERT_TRUE(run(UpdateTunnelTraffic(*db_, old.code, 10, 20, 3)).ok());
  ASSERT_TRUE(run(UpdateTunnelStatus(*db_, old.code, "online")).ok());
  sql("UPDATE tunnel SET created_at = '2020-01-01T00:00:00Z', expires_at = "
      "'2020-01-02T00:00:00Z' WHERE id = '" +
      old.id + "'");
  ASSERT_TRUE(byCode(old.code));  // cached under the old code
  ASSERT_TRUE(byClient(id));

  auto reset = run(ResetTunnelForClient(*db_, id));
  ASSERT_TRUE(reset.ok()) << reset.error().message;
  ASSERT_TRUE(*reset);
  const auto& t = **reset;
  // The id, name and original created_at survive the reset; the code and token are replaced.
  EXPECT_EQ(t.id, old.id);
  EXPECT_EQ(t.name, old.name);
  EXPECT_EQ(t.created_at, "2020-01-01T00:00:00Z");
  EXPECT_NE(t.code, old.code);
  EXPECT_NE(t.auth_token, old.auth_token);
  EXPECT_EQ(t.status, "offline");
  EXPECT_FALSE(t.local_port || t.local_host || t.public_url || t.p2p_info);
  EXPECT_EQ(t.total_bytes_in + t.total_bytes_out + t.total_connections, 0);
  ASSERT_TRUE(t.expires_at);
  // The new expiry is one day after the reset's update time, not after the original creation.
  EXPECT_EQ(parseUTC(*t.expires_at) - parseUTC(t.updated_at), 86400);

  // The old code's cached entry is dropped; a stale entry here would still return the row.
  EXPECT_EQ(byCode(old.code), nullptr);
  auto fresh = byCode(t.code);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->id, old.id);

  // A client with no tunnel gets an ok, empty result instead of an error.
  auto none = run(ResetTunnelForClient(*db_, clientID()));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

TEST_F(TunnelStoreTest, StatusChangeDropsEveryClientEntry) {
  auto a = clientID();
  ASSERT_TRUE(run(CreateTunnelForClient(*db_, a)).ok());
  auto other = create();
  auto before = byClient(a);
  ASSERT_TRUE(before);
  // Raw SQL changes the row without touching the cache.
  sql("UPDATE tunnel SET local_host = 'changed' WHERE client_id = '" + a + "'");
  EXPECT_FALSE(byClient(a)->local_host);  // still the cached record

  // A status change on an unrelated tunnel still drops this client's cached entry.
  ASSERT_TRUE(run(UpdateTunnelStatus(*db_, other.code, "online")).ok());
  auto after = byClient(a);
  ASSERT_TRUE(after && after->local_host);
  EXPECT_EQ(*after->local_host, "changed");
}

TEST_F(TunnelStoreTest, P2PInfoWritesNullAndKeepsURLWhenAbsent) {
  auto t = create();
  ASSERT_TRUE(run(UpdateTunnelP2PInfo(*db_, t.code, "{\"ip\":\"1.2.3.4\"}", "http://a")).ok());
  auto r = byCode(t.code);
  ASSERT_TRUE(r && r->p2p_info && r->public_url);
  EXPECT_EQ(*r->p2p_info, "{\"ip\":\"1.2.3.4\"}");

  // Each update drops the cached record, so the next read sees it at once.
  ASSERT_TRUE(run(UpdateTunnelP2PInfo(*db_, t.code, std::nullopt, std::nullopt)).ok());
  // nullopt writes NULL for the info but leaves the URL as it was, so the two optionals are
  // handled differently.
  r = byCode(t.code);
  EXPECT_FALSE(r->p2p_info);
  EXPECT_EQ(r->public_url, "http://a");

  // An empty string is stored as empty and is not treated as absent.
  ASSERT_TRUE(run(UpdateTunnelP2PInfo(*db_, t.code, std::nullopt, "")).ok());
  EXPECT_EQ(byCode(t.code)->public_url, "");
}

TEST_F(TunnelStoreTest, TrafficAddsUpAndSaturatesAtTheColumnMaximum) {
  auto t = create();
  ASSERT_TRUE(run(UpdateTunnelTraffic(*db_, t.code, 100, 200, 1)).ok());
  ASSERT_TRUE(run(UpdateTunnelTraffic(*db_, t.code, 5, 7, 1)).ok());
  auto totals = [&] {
    return query(
        "SELECT total_bytes_in || ',' || total_bytes_out || ',' || total_connections "
        "FROM tunnel WHERE id = '" +
        t.id + "'");
  };
  // The counters accumulate: 100+5, 200+7 and 1+1.
  EXPECT_EQ(totals(), "105,207,2");

  // Negative counts add nothing; huge ones stop at the 32-bit maximum, all three kept.
  ASSERT_TRUE(run(UpdateTunnelTraffic(*db_, t.code, -50, 2147483600, INT64_MAX)).ok());
  // 207 plus 2147483600 would pass 2147483647, so it stops at the cap; INT64_MAX connections do
  // the same, and the -50 leaves 105 unchanged.
  EXPECT_EQ(totals(), "105,2147483647,2147483647");
  ASSERT_TRUE(run(UpdateTunnelTraffic(*db_, t.code, 1, 1, 1)).ok());
  // At the cap further additions are lost, while bytes in still grows from 105 to 106.
  EXPECT_EQ(totals(), "106,2147483647,2147483647");

  ASSERT_TRUE(run(ResetTunnelTraffic(*db_, t.code)).ok());
  EXPECT_EQ(totals(), "0,0,0");
}

TEST_F(TunnelStoreTest, LogsKeepTheNewestHundred) {
  auto t = create();
  // 150 entries with distinct times, oldest first, then one more through the store.
  sql("INSERT INTO tunnel_log (id, tunnel_id, action, message, created_at) "
      "SELECT 'l' || i || '" +
      t.id + "', '" + t.id +
      "', 'connect', 'm' || i, "
      "to_char(timestamp '2020-01-01' + i * interval '1 minute', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM generate_series(1, 150) i");
  // The store's insert trims the log, leaving 100 of the 151 rows.
  ASSERT_TRUE(run(AddLog(*db_, t.id, "disconnect", "bye", "10.0.0.1", 0, 0)).ok());
  EXPECT_EQ(query("SELECT count(*) FROM tunnel_log WHERE tunnel_id = '" + t.id + "'"), "100");

  // A limit of 0 returned all 100 kept rows.
  auto logs = run(GetLogs(*db_, t.id, 0));
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(logs->size(), 100u);
  // Newest first: the store's entry, then m150 down to m52, so the 51 oldest rows (m1 to m51) were
  // removed.
  EXPECT_EQ(logs->front().action, "disconnect");
  EXPECT_EQ(logs->front().ip, "10.0.0.1");
  EXPECT_EQ((*logs)[1].message, "m150");
  EXPECT_EQ(logs->back().message, "m52");
  // Rows inserted by hand have no ip, so it reads back empty.
  EXPECT_FALSE(logs->back().ip);

  auto few = run(GetLogs(*db_, t.id, 3));
  ASSERT_TRUE(few.ok());
  EXPECT_EQ(few->size(), 3u);

  // Deleting the tunnel takes its log with it.
  auto gone = run(DeleteTunnel(*db_, t.id));
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone);
  EXPECT_EQ(query("SELECT count(*) FROM tunnel_log WHERE tunnel_id = '" + t.id + "'"), "0");
  // A second delete returns false instead of an error.
  auto again = run(DeleteTunnel(*db_, t.id));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST_F(TunnelStoreTest, TCPPortsAreUpsertedPerLocalPort) {
  auto code = genCode();
  // The varied base port keeps repeated runs from colliding on public ports.
  auto base = 20000 + static_cast<int>(secureUniform(20000));
  ASSERT_TRUE(run(SaveTCPPort(*db_, code, 22, base, "ssh")).ok());
  // The same code and local port replace the earlier public port and name instead of adding a row.
  ASSERT_TRUE(run(SaveTCPPort(*db_, code, 22, base + 1, "ssh2")).ok());
  ASSERT_TRUE(run(SaveTCPPort(*db_, code, 3306, base + 2, "")).ok());
  auto ports = run(GetTCPPorts(*db_, code));
  ASSERT_TRUE(ports.ok());
  ASSERT_EQ(ports->size(), 2u);
  for (const auto& p : *ports) {
    if (p.LocalPort == 22) {
      EXPECT_EQ(p.PublicPort, base + 1);
      EXPECT_EQ(p.Name, "ssh2");
    } else {
      EXPECT_EQ(p.LocalPort, 3306);
      EXPECT_EQ(p.PublicPort, base + 2);
    }
  }
  // A public port held by another mapping is refused.
  EXPECT_FALSE(run(SaveTCPPort(*db_, genCode(), 80, base + 1, "")).ok());
  // An unknown code gives an empty list.
  EXPECT_TRUE(run(GetTCPPorts(*db_, genCode()))->empty());
}

TEST_F(TunnelStoreTest, CleanupRemovesOnlyOfflineFreeTunnels) {
  // The names show the match needs the hyphen, so freedom stays; the online free tunnel also
  // stays.
  auto offlineFree = create("free-xyz");
  auto onlineFree = create("free-on");
  auto named = create("freedom");
  ASSERT_TRUE(run(UpdateTunnelStatus(*db_, onlineFree.code, "online")).ok());
  // The log row shows cleanup also removes the logs of the tunnels it deletes.
  ASSERT_TRUE(run(AddLog(*db_, offlineFree.id, "create", "m", "", 0, 0)).ok());

  auto removed = run(CleanOfflineFreeTunnels(*db_));
  ASSERT_TRUE(removed.ok());
  // At least one, since leftovers from other tests may qualify too.
  EXPECT_GE(*removed, 1);
  auto exists = [&](const TunnelRecord& t) {
    return query("SELECT count(*) FROM tunnel WHERE id = '" + t.id + "'") == "1";
  };
  EXPECT_FALSE(exists(offlineFree));
  EXPECT_TRUE(exists(onlineFree));
  EXPECT_TRUE(exists(named));
  EXPECT_EQ(query("SELECT count(*) FROM tunnel_log WHERE tunnel_id = '" + offlineFree.id + "'"),
            "0");
}

TEST_F(TunnelStoreTest, MarkAllOfflineResetsStatusAndCache) {
  auto a = create();
  auto b = create();
  ASSERT_TRUE(run(UpdateTunnelStatus(*db_, a.code, "online")).ok());
  ASSERT_TRUE(run(UpdateTunnelStatus(*db_, b.code, "online")).ok());
  EXPECT_EQ(byCode(a.code)->status, "online");  // now cached

  // The bulk update also clears the cache, so the cached online record is not served afterwards.
  ASSERT_TRUE(run(MarkAllTunnelsOffline(*db_)).ok());
  EXPECT_EQ(query("SELECT count(*) FROM tunnel WHERE status <> 'offline'"), "0");
  EXPECT_EQ(byCode(a.code)->status, "offline");
}

TEST_F(TunnelStoreTest, ListIsNewestFirst) {
  // Every existing row is pushed back, so the two new rows become the newest two in the table.
  sql("UPDATE tunnel SET created_at = '2000-01-01T00:00:00Z'");
  auto older = create("older");
  sql("UPDATE tunnel SET created_at = '2030-01-01T00:00:00Z' WHERE id = '" + older.id + "'");
  auto newer = create("newer");
  sql("UPDATE tunnel SET created_at = '2031-01-01T00:00:00Z' WHERE id = '" + newer.id + "'");
  auto list = run(ListTunnels(*db_));
  ASSERT_TRUE(list.ok());
  ASSERT_GE(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, newer.id);
  EXPECT_EQ((*list)[1].id, older.id);
}

}  // namespace
}  // namespace rovel::test
