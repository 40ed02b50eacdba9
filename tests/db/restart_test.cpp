// The pool across a restart of the PostgreSQL server. Runs alone: every other suite that uses
// the server would see its connections cut.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/db/test_database.hpp"
#include "tools/core/context.hpp"
#include "tools/db/pool.hpp"
#include "tools/db/tx.hpp"

namespace tools::db {
namespace {

using namespace std::chrono_literals;

// The harness restarts the private server in place; pooled connections die with it.
TEST(PoolRestartTest, FirstStatementAfterServerRestartSucceeds) {
  const char* restart = std::getenv("FS_TEST_PG_RESTART_CMD");
  if (restart == nullptr || *restart == '\0') {
    if (file_storage::testing::ServicesRequired()) {
      FAIL() << "FS_TEST_PG_RESTART_CMD is not set";
    }
    GTEST_SKIP() << "FS_TEST_PG_RESTART_CMD is not set";
  }
  FS_REQUIRE_POSTGRES();
  file_storage::testing::TestDatabase database;
  auto connected = ConnectDB(database.dsn(), 4, 4, 0ns);
  ASSERT_TRUE(connected.ok()) << connected.error().Text();
  auto db = *connected;
  {
    // Fill the pool with idle connections that the restart will break.
    auto a = db->Acquire(Context::Background());
    auto b = db->Acquire(Context::Background());
    ASSERT_TRUE(a.ok() && b.ok());
  }
  ASSERT_EQ(db->Stats().idle, 2);
  ASSERT_EQ(std::system(restart), 0);

  auto after = db->Exec(Context::Background(), "SELECT 42");
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ((*after)[0][0].Text(), "42");
  auto tx = db->Begin(Context::Background());
  ASSERT_TRUE(tx.ok()) << tx.error().Text();
  ASSERT_TRUE((*tx)->Exec(Context::Background(), "SELECT 1").ok());
  ASSERT_TRUE((*tx)->Commit().ok());
}

}  // namespace
}  // namespace tools::db
