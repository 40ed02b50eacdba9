// The connection pool and transactions against a real PostgreSQL server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/db/test_database.hpp"
#include "tools/core/context.hpp"
#include "tools/db/pool.hpp"
#include "tools/db/tx.hpp"

namespace tools::db {
namespace {

using namespace std::chrono_literals;
using file_storage::testing::TestDatabase;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FS_REQUIRE_POSTGRES();
    database_ = std::make_unique<TestDatabase>();
  }

  std::shared_ptr<DB> Connect(int max_open, int max_idle) {
    auto db = ConnectDB(database_->dsn(), max_open, max_idle, 0ns);
    EXPECT_TRUE(db.ok()) << db.error().Text();
    return *db;
  }

  std::unique_ptr<TestDatabase> database_;
};

TEST_F(PoolTest, ConnectFailureNamesTheConnectorSteps) {
  auto db = ConnectDB("postgresql://nobody@127.0.0.1:1/none?connect_timeout=2", 1, 1, 0ns);
  ASSERT_FALSE(db.ok());
  EXPECT_TRUE(
      db.error().Text().starts_with("tools db_connector ConnectDB connectToPostgres failed: "
                                    "tools db_connector - connectToPostgres Open failed: "))
      << db.error().Text();
}

TEST_F(PoolTest, TextArrayReachesTheServerElementForElement) {
  auto db = Connect(1, 1);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"plain"},
      {"a,b", "{braces}", "say \"hi\"", "back\\slash\\", "NULL", " spaced ", "", "ünï"},
  };
  for (const auto& values : cases) {
    auto rows = db->Exec(Context::Background(),
                         "SELECT v FROM unnest($1::text[]) WITH ORDINALITY AS t(v, i) ORDER BY i",
                         {Param::TextArray(values)});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    std::vector<std::string> got;
    for (const auto& row : *rows) {
      ASSERT_FALSE(row[0].is_null());
      got.push_back(row[0].as<std::string>());
    }
    EXPECT_EQ(got, values);
  }
}

TEST_F(PoolTest, WaiterGetsTheConnectionAnotherCallerReturns) {
  auto db = Connect(1, 1);
  auto first = db->Acquire(Context::Background());
  ASSERT_TRUE(first.ok()) << first.error().Text();

  std::optional<Result<pqxx::result>> second;
  std::jthread waiter([&] { second.emplace(db->Exec(Context::Background(), "SELECT 2")); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second.has_value()) << "a second connection was opened beyond the limit";
  EXPECT_EQ(db->Stats().open, 1);
  { auto released = std::move(*first); }
  waiter.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->ok()) << second->error().Text();
  EXPECT_EQ((**second)[0][0].as<int>(), 2);
  EXPECT_GE(db->Stats().wait_count, 1u);
}

TEST_F(PoolTest, WaitEndsWithTheContext) {
  auto db = Connect(1, 1);
  auto held = db->Acquire(Context::Background());
  ASSERT_TRUE(held.ok());

  auto timed = WithTimeout(Context::Background(), 50ms);
  auto r = db->Exec(timed.ctx, "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "tools db Acquire wait failed: context deadline exceeded");
  EXPECT_TRUE(IsContextEnded(r.error()));

  // A cancellation from another task wakes the waiter at once.
  auto cancellable = WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancellable.cancel();
  });
  auto begun = db->Begin(cancellable.ctx);
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error().Text(),
            "tools db Begin failed: tools db Acquire wait failed: context canceled");
}

TEST_F(PoolTest, EndingContextCancelsTheRunningStatement) {
  auto db = Connect(2, 2);
  auto timed = WithTimeout(Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = db->Exec(timed.ctx, "SELECT pg_sleep(30)");
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.error().Text(), "tools db statement canceled: context deadline exceeded");
  // The connection went back to the pool in working order.
  auto after = db->Exec(Context::Background(), "SELECT 1");
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(db->Stats().open, 1);
}

TEST_F(PoolTest, KeepsAtMostTheIdleLimit) {
  auto db = Connect(3, 1);
  {
    auto a = db->Acquire(Context::Background());
    auto b = db->Acquire(Context::Background());
    auto c = db->Acquire(Context::Background());
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(db->Stats().open, 3);
    EXPECT_EQ(db->Stats().in_use, 3);
  }
  EXPECT_EQ(db->Stats().open, 1);
  EXPECT_EQ(db->Stats().idle, 1);
}

TEST_F(PoolTest, ParametersAreDataNeverSQL) {
  auto db = Connect(2, 2);
  for (std::string hostile :
       {"it's", "back\\slash", "'; drop table t; --", "100%", "a_b", "\"quoted\"", "$1", "ünï"}) {
    auto r = db->Exec(Context::Background(), "SELECT $1::text, $2::text LIKE $1::text",
                      {hostile, hostile});
    ASSERT_TRUE(r.ok()) << hostile << ": " << r.error().Text();
    EXPECT_EQ((*r)[0][0].as<std::string>(), hostile);
  }
  auto null = db->Exec(Context::Background(), "SELECT $1::text IS NULL", {std::nullopt});
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE((*null)[0][0].as<bool>());
}

TEST_F(PoolTest, MalformedTextIsAClearError) {
  auto db = Connect(2, 2);
  auto invalid = db->Exec(Context::Background(), "SELECT $1::text", {std::string("a\xff\xfe")});
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().Text().find("invalid byte sequence for encoding \"UTF8\""),
            std::string::npos)
      << invalid.error().Text();
  ASSERT_NE(invalid.error().Find<SqlStateDetail>(), nullptr);
  EXPECT_EQ(invalid.error().Find<SqlStateDetail>()->code, "22021");

  auto nul = db->Exec(Context::Background(), "SELECT $1::text", {std::string("a\0b", 3)});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().Text(),
            "tools db statement parameter $1 contains a NUL byte, which PostgreSQL text cannot "
            "hold");
  // The connection stays usable after both.
  EXPECT_TRUE(db->Exec(Context::Background(), "SELECT 1").ok());
}

TEST_F(PoolTest, TransactionCommitsOrRollsBack) {
  auto db = Connect(2, 2);
  ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE t (v text)").ok());
  const auto count = [&] {
    return (*db->Exec(Context::Background(), "SELECT count(*) FROM t"))[0][0].as<int>();
  };

  auto begun_rolled = db->Begin(Context::Background());
  ASSERT_TRUE(begun_rolled.ok()) << begun_rolled.error().Text();
  auto rolled = *begun_rolled;
  ASSERT_TRUE(rolled->Exec(Context::Background(), "INSERT INTO t VALUES ($1)", {"a"}).ok());
  ASSERT_TRUE(rolled->Rollback().ok());
  EXPECT_EQ(count(), 0);

  auto begun_committed = db->Begin(Context::Background());
  ASSERT_TRUE(begun_committed.ok()) << begun_committed.error().Text();
  auto committed = *begun_committed;
  ASSERT_TRUE(committed->Exec(Context::Background(), "INSERT INTO t VALUES ($1)", {"b"}).ok());
  EXPECT_EQ(count(), 0) << "uncommitted row visible outside the transaction";
  ASSERT_TRUE(committed->Commit().ok());
  EXPECT_EQ(count(), 1);
  auto late = committed->Exec(Context::Background(), "SELECT 1");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "tools db transaction has already been committed or rolled back");
  EXPECT_EQ(db->Stats().in_use, 0) << "the transaction's connection was not returned";
}

// Statements with parameters are prepared once per connection and reused; a failure, in or out
// of a transaction, leaves the connection and its prepared statements usable. Both modes give
// the same answers and the same errors.
TEST_F(PoolTest, PreparedStatementsAreMadeOncePerConnectionAndSurviveFailures) {
  const auto prepared_count = [](DB& db) {
    auto r = db.Exec(Context::Background(),
                     "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1",
                     {"SELECT $1::int + 1"});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? (*r)[0][0].as<int>() : -1;
  };
  std::vector<std::string> errors;
  for (const bool prepare : {false, true}) {
    SCOPED_TRACE(prepare ? "prepared" : "unprepared");
    auto db = Connect(1, 1);  // one connection: every statement meets the same session
    db->SetPrepareStatements(prepare);
    for (int i = 0; i < 3; ++i) {
      auto r = db->Exec(Context::Background(), "SELECT $1::int + 1", {i});
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ((*r)[0][0].as<int>(), i + 1);
    }
    EXPECT_EQ(prepared_count(*db), prepare ? 1 : 0);

    // First prepared inside a transaction that fails and rolls back, then used outside.
    {
      auto begun = db->Begin(Context::Background());
      ASSERT_TRUE(begun.ok()) << begun.error().Text();
      auto zero = (*begun)->Exec(Context::Background(), "SELECT 10 / $1::int", {0});
      ASSERT_FALSE(zero.ok());
      errors.push_back(zero.error().Text());
      ASSERT_TRUE((*begun)->Rollback().ok());
    }
    auto after = db->Exec(Context::Background(), "SELECT 10 / $1::int", {5});
    ASSERT_TRUE(after.ok()) << after.error().Text();
    EXPECT_EQ((*after)[0][0].as<int>(), 2);

    // A statement the server cannot parse fails the same way, every time.
    for (int i = 0; i < 2; ++i) {
      auto bad = db->Exec(Context::Background(), "SELEC $1::int", {1});
      ASSERT_FALSE(bad.ok());
      errors.push_back(bad.error().Text());
    }
    auto still = db->Exec(Context::Background(), "SELECT $1::int + 1", {1});
    ASSERT_TRUE(still.ok()) << still.error().Text();
    EXPECT_EQ(db->Stats().open, 1) << "a failed statement cost the connection";
  }
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_EQ(errors[0], "division by zero (SQLSTATE 22012)");
  EXPECT_EQ(errors[1], "syntax error at or near \"SELEC\" (SQLSTATE 42601)");
  EXPECT_EQ(errors[2], errors[1]);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(errors[i + 3], errors[i]) << "prepared and unprepared errors differ";
  }
}

// Statement texts made on the fly do not grow a connection's prepared statements without bound:
// past the limit they run unprepared, with the same answers.
TEST_F(PoolTest, PreparedStatementsPerConnectionAreBounded) {
  auto db = Connect(1, 1);
  db->SetPrepareStatements(true);
  const int texts = static_cast<int>(PreparedStatements::kMaxPerConnection) + 10;
  for (int i = 0; i < texts; ++i) {
    auto r = db->Exec(Context::Background(), "SELECT $1::int + " + std::to_string(i), {1});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)[0][0].as<int>(), i + 1);
  }
  auto count = db->Exec(Context::Background(), "SELECT count(*) FROM pg_prepared_statements");
  ASSERT_TRUE(count.ok()) << count.error().Text();
  EXPECT_EQ((*count)[0][0].as<std::size_t>(), PreparedStatements::kMaxPerConnection);
}

TEST_F(PoolTest, StatementLoggerSeesFailuresWithTheirCaller) {
  auto db = Connect(1, 1);
  std::vector<std::string> seen;
  db->SetStatementLogger([&](const StatementTrace& t) {
    seen.push_back(std::string(t.sql) + "|" + (t.error ? t.error->Text() : "ok") + "|" +
                   std::to_string(t.rows) + "|" + t.where.file_name());
  });
  ASSERT_TRUE(db->Exec(Context::Background(), "SELECT 1 UNION SELECT 2").ok());
  ASSERT_FALSE(db->Exec(Context::Background(), "SELECT * FROM missing_table").ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::string("SELECT 1 UNION SELECT 2|ok|2|") + __FILE__);
  EXPECT_TRUE(
      seen[1].starts_with("SELECT * FROM missing_table|relation \"missing_table\" does "
                          "not exist (SQLSTATE 42P01)|0|"))
      << seen[1];
}

}  // namespace
}  // namespace tools::db
