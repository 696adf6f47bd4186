// The public domain the server shows, read from the stored settings.
#include <gtest/gtest.h>

#include "core/server.hpp"
#include "db/config_store.hpp"
#include "support/db_fixture.hpp"

namespace rovel::test {
namespace {

class ServerDomainTest : public DbTest {
 protected:
  // The stored address is shared state: other tests of this process change it.
  void SetUp() override { open(createDatabase()); }

  std::string domain() {
    Server srv(DefaultConfig(), Logger([](std::string_view) {}), WebFiles{});
    srv.dbs = std::move(db_);
    auto d = run(srv.getServerDomain());
    db_ = std::move(srv.dbs);
    return d;
  }
};

TEST_F(ServerDomainTest, StoredAddressWithoutPortElseTheBuiltInDomain) {
  EXPECT_EQ(domain(), "rovel.example");  // the seeded default address, port cut off

  ASSERT_TRUE(run(db::SetConfig(*db_, "example.org:6639")).ok());
  EXPECT_EQ(domain(), "example.org");

  ASSERT_TRUE(run(db::SetConfig(*db_, "tunnels.example.net")).ok());
  EXPECT_EQ(domain(), "tunnels.example.net");

  ASSERT_TRUE(run(db::SetConfig(*db_, "")).ok());
  EXPECT_EQ(domain(), "rovel.example");

  sql("DELETE FROM server_config WHERE id = 'default'");
  db_->cache().InvalidatePrefix("");
  EXPECT_EQ(domain(), "rovel.example");
}

}  // namespace
}  // namespace rovel::test
