// The connection pool and transactions against a real PostgreSQL server.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/db/test_database.hpp"
#include "tools/core/context.hpp"
#include "tools/core/ready_wait.hpp"
#include "tools/db/pool.hpp"
#include "tools/db/tx.hpp"

namespace tools::db {
namespace {

using namespace std::chrono_literals;
using file_storage::testing::TestDatabase;

// The integer in the first column of the first row.
std::int64_t FirstInt(const Rows& rows) {
  if (rows.empty()) {
    ADD_FAILURE() << "no row";
    // The failure is already recorded; -1 lets the caller go on to its comparison without touching
    // a missing row.
    return -1;
  }
  auto value = rows[0][0].Int64();
  EXPECT_TRUE(value.ok()) << value.error().Text();
  return value.ok() ? *value : -1;
}

// Stands in for an event loop's waiter: counts what the code under test asks of it and waits with
// poll, or fails every wait. Leaving the loop uninstalls it, as a real waiter moves the caller to
// a thread without one.
class RecordingWaiter : public ReadyWaiter {
 public:
  // Installing returns the waiter that was there before, and the destructor puts it back. Nested
  // objects therefore have to go away in reverse order.
  explicit RecordingWaiter(bool fail = false) : fail_(fail) { previous_ = SetReadyWaiter(this); }
  ~RecordingWaiter() override { SetReadyWaiter(previous_); }

  // The call is counted before the refusal, so a test can see that a refusing waiter was asked.
  // The poll is limited to 10 seconds, and a poll that fails gives the same error as one that
  // times out.
  Status WaitReady(int fd, Readiness r) override {
    ++(r == Readiness::kRead ? reads : writes);
    if (fail_) {
      return Error("test waiter refuses to wait");
    }
    pollfd p{fd, static_cast<short>(r == Readiness::kRead ? POLLIN : POLLOUT), 0};
    return ::poll(&p, 1, 10000) == 1 ? Ok() : Status(Error("test waiter timed out"));
  }
  // The hook runs first, so a test can look at the state before the code under test goes on to its
  // blocking step. From then on the previous waiter is installed; the destructor merely sets it
  // once more.
  void LeaveEventLoop() override {
    ++leaves;
    if (on_leave) {
      on_leave();
    }
    SetReadyWaiter(previous_);
  }

  int reads = 0;
  int writes = 0;
  int leaves = 0;
  // Optional; when empty, leaving is only counted.
  std::function<void()> on_leave;

 private:
  bool fail_;
  ReadyWaiter* previous_;
};

// Gives each test a database of its own. As a member it outlives the local variables of the test
// body, so the test's handle to the pool is released before the database object is destroyed.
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

  // Server processes connected to the test database, seen from outside the pool.
  int Backends() const {
    // The condition on pg_backend_pid() leaves out the connection that asks, so only the others to
    // this database are counted.
    return database_->Query<int>(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
        "pg_backend_pid()");
  }

  std::unique_ptr<TestDatabase> database_;
};

TEST_F(PoolTest, ConnectFailureNamesTheConnectorSteps) {
  // Nothing is expected to listen on port 1, and connect_timeout keeps the attempt short if the
  // address doesn't refuse at once.
  auto db = ConnectDB("postgresql://nobody@127.0.0.1:1/none?connect_timeout=2", 1, 1, 0ns);
  ASSERT_FALSE(db.ok());
  EXPECT_TRUE(
      db.error().Text().starts_with("tools db_connector ConnectDB connectToPostgres failed: "
                                    "tools db_connector - connectToPostgres Open failed: "))
      << db.error().Text();
}

TEST_F(PoolTest, TextArrayReachesTheServerElementForElement) {
  auto db = Connect(1, 1);
  // An empty list, a plain word, then the texts that have a meaning inside a PostgreSQL array
  // literal: separators, braces, quotes, backslashes, the word NULL, outer spaces and an empty
  // element.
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
    for (Row row : *rows) {
      // The word NULL must come back as text; unquoted in an array literal it would be a null
      // element.
      ASSERT_FALSE(row[0].IsNull());
      got.push_back(std::string(row[0].Text()));
    }
    EXPECT_EQ(got, values);
  }
}

TEST_F(PoolTest, WaiterGetsTheConnectionAnotherCallerReturns) {
  auto db = Connect(1, 1);
  // Takes the only connection the pool may open, so the next caller has to wait.
  auto first = db->Acquire(Context::Background());
  ASSERT_TRUE(first.ok()) << first.error().Text();

  std::optional<Result<Rows>> second;
  std::jthread waiter([&] { second.emplace(db->Exec(Context::Background(), "SELECT 2")); });
  // Gives the other thread time to reach the wait; with a limit of one it can't finish before the
  // connection is released below.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second.has_value()) << "a second connection was opened beyond the limit";
  EXPECT_EQ(db->Stats().open, 1);
  { auto released = std::move(*first); }
  // Joining first makes sure the result has been stored before it is read.
  waiter.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->ok()) << second->error().Text();
  EXPECT_EQ(FirstInt(**second), 2);
  EXPECT_GE(db->Stats().wait_count, 1u);
}

TEST_F(PoolTest, WaitEndsWithTheContext) {
  auto db = Connect(1, 1);
  // Held to the end of the test, so both calls below can end only through their contexts.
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
  // Begin needs a connection as well, so its error wraps the one from Acquire.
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
  // Far below the 30 seconds of the sleep, so the statement was cut short and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.error().Text(), "tools db statement canceled: context deadline exceeded");
  // The connection went back to the pool in working order.
  auto after = db->Exec(Context::Background(), "SELECT 1");
  ASSERT_TRUE(after.ok()) << after.error().Text();
  // Still one connection: the statement after the cancellation used the same one and no second was
  // opened.
  EXPECT_EQ(db->Stats().open, 1);
}

// On an event loop's thread every wait of a statement goes through the thread's waiter: with a
// waiter that refuses to wait the statement cannot finish, and its connection is not reused.
TEST_F(PoolTest, StatementWaitsGoThroughTheThreadsWaiter) {
  auto db = Connect(2, 2);
  {
    RecordingWaiter waiter;
    // The short sleep keeps the result from being there at once, so at least one wait for reading
    // must happen.
    auto r = db->Exec(Context::Background(), "SELECT pg_sleep(0.05), $1::int + 1", {6});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)[0][1].Text(), "7");
    EXPECT_GE(waiter.reads, 1);
    EXPECT_EQ(waiter.leaves, 0) << "the idle connection was handed out without leaving the loop";
  }
  {
    RecordingWaiter refusing(true);
    auto r = db->Exec(Context::Background(), "SELECT pg_sleep(0.05)");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "tools db connection lost: test waiter refuses to wait");
    EXPECT_GE(refusing.reads, 1);
  }
  // The server may still send the rest of the old result, which the next statement would take for
  // its own, so the connection has to be closed.
  EXPECT_EQ(db->Stats().open, 0) << "a connection with a statement half read went back";
  auto after = db->Exec(Context::Background(), "SELECT 1");
  ASSERT_TRUE(after.ok()) << after.error().Text();
}

// The pool leaves the event loop before it opens a connection or waits for one, never to hand
// out an idle one.
TEST_F(PoolTest, LeavesTheEventLoopOnlyBeforeBlocking) {
  auto db = Connect(2, 2);  // holds one idle connection
  {
    RecordingWaiter waiter;
    auto held = db->Acquire(Context::Background());
    ASSERT_TRUE(held.ok()) << held.error().Text();
    EXPECT_EQ(waiter.leaves, 0);
    EXPECT_EQ(CurrentReadyWaiter(), &waiter);

    // No count can be -1, so the comparison below also fails when the hook never ran.
    int backends_on_leave = -1;
    // Counts server processes at the moment of leaving. A connection opened too early would make
    // this one more than before.
    waiter.on_leave = [&] { backends_on_leave = Backends(); };
    const int before = Backends();
    // The idle connection is held above and the limit is two, so this statement has to open the
    // second one.
    auto opened = db->Exec(Context::Background(), "SELECT 1");
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(waiter.leaves, 1);
    EXPECT_EQ(backends_on_leave, before) << "the connection was opened before leaving the loop";
    EXPECT_EQ(db->Stats().open, 2);
  }
  {
    // Both are taken before the waiter is installed, so the single leave counted below belongs to
    // the wait for a free connection.
    auto a = db->Acquire(Context::Background());
    auto b = db->Acquire(Context::Background());
    ASSERT_TRUE(a.ok() && b.ok());
    RecordingWaiter waiter;
    auto timed = WithTimeout(Context::Background(), 50ms);
    auto waited = db->Exec(timed.ctx, "SELECT 1");
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().Text(), "tools db Acquire wait failed: context deadline exceeded");
    EXPECT_EQ(waiter.leaves, 1) << "waited for a connection on the event loop";
  }
}

// What a text of several statements, NULLs and typed reads give back.
TEST_F(PoolTest, ResultsOfTextsAndValues) {
  // A temporary table belongs to one session, so the limit of one connection is what lets the
  // later statements see it.
  auto db = Connect(1, 1);
  auto last = db->Exec(Context::Background(),
                       "CREATE TEMP TABLE m (v int); INSERT INTO m VALUES (1), (2); "
                       "SELECT v, NULL::text AS nothing, v > 1 AS big FROM m ORDER BY v");
  ASSERT_TRUE(last.ok()) << last.error().Text();
  // Of the three statements only the last one's result is returned: the two rows of the SELECT.
  ASSERT_EQ(last->size(), 2);
  EXPECT_EQ(last->Count(), 2);
  const Row second = (*last)[1];
  EXPECT_EQ(second.size(), 3);
  EXPECT_EQ(*second[0].Int64(), 2);
  EXPECT_TRUE(second[1].IsNull());
  // NULL reads as an empty text, so IsNull is needed to tell the two apart, while the typed read
  // reports an error.
  EXPECT_EQ(second[1].Text(), "");
  EXPECT_FALSE(second[1].Int64().ok());
  ASSERT_TRUE(second.Get("big").ok());
  EXPECT_TRUE(*second.Get("big")->Bool());
  EXPECT_FALSE(*(*last)[0].Get("big")->Bool());
  ASSERT_FALSE(second.Get("missing").ok());
  EXPECT_EQ(second.Get("missing").error().Text(), "tools db the result has no column \"missing\"");

  auto updated = db->Exec(Context::Background(), "UPDATE m SET v = v + $1", {10});
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  // Without returned rows Count gives the rows changed: 1 and 2 became 11 and 12, so it is 2 while
  // the result itself is empty.
  EXPECT_EQ(updated->Count(), 2);
  EXPECT_TRUE(updated->empty());

  // The server stops at the first failing statement of a text and undoes the text's work.
  auto failed = db->Exec(Context::Background(),
                         "INSERT INTO m VALUES (3); SELECT 1 / 0; INSERT INTO m VALUES (4)");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "division by zero (SQLSTATE 22012)");
  ASSERT_NE(failed.error().Find<SqlStateDetail>(), nullptr);
  EXPECT_EQ(failed.error().Find<SqlStateDetail>()->code, "22012");
  auto values =
      db->Exec(Context::Background(), "SELECT string_agg(v::text, ',' ORDER BY v) FROM m");
  ASSERT_TRUE(values.ok()) << values.error().Text();
  // Neither 3 nor 4 is there: the first INSERT was undone together with the failing text, the last
  // one never ran.
  EXPECT_EQ((*values)[0][0].Text(), "11,12");
}

// A connection the server ends under a transaction fails the statement as lost; it is then
// discarded and the next statement runs on a new one.
TEST_F(PoolTest, LostConnectionIsReplaced) {
  auto db = Connect(1, 1);
  auto begun = db->Begin(Context::Background());
  ASSERT_TRUE(begun.ok()) << begun.error().Text();
  auto pid = (*begun)->Exec(Context::Background(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  // The process id is kept to terminate this very backend and, further down, to see that a
  // different one replaced it.
  const std::string backend(pid->front()[0].Text());
  ASSERT_TRUE(database_->Query<bool>("SELECT pg_terminate_backend(" + backend + ")"));

  auto lost = (*begun)->Exec(Context::Background(), "SELECT 1");
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().Text().starts_with("tools db connection lost: ")) << lost.error().Text();
  // Nothing is left to undo on the server, so rolling back a lost transaction counts as success.
  EXPECT_TRUE((*begun)->Rollback().ok()) << "the server rolled the transaction back already";
  EXPECT_EQ(db->Stats().open, 0);

  auto after = db->Exec(Context::Background(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_NE((*after)[0][0].Text(), backend);
  EXPECT_EQ(db->Stats().open, 1);

  // Ended while the statement runs: the wait for its result sees the connection go.
  std::jthread terminator([&] {
    // Matches the full statement text, so this query, whose own text differs, doesn't count
    // itself.
    const std::string running =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND query = "
        "'SELECT pg_sleep(30)' AND state = 'active'";
    // Terminating before the sleep has started would miss it. The loop asks every 10ms, at most
    // 1000 times, until the server shows the statement as active.
    for (int i = 0; i < 1000 && database_->Query<int>(running) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    database_->Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = 'SELECT "
        "pg_sleep(30)' AND datname = current_database()");
  });
  auto cut = db->Exec(Context::Background(), "SELECT pg_sleep(30)");
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().Text().starts_with("tools db connection lost: ")) << cut.error().Text();
  // The broken connection has already left the pool, so the statement below must open a new one.
  EXPECT_EQ(db->Stats().open, 0);
  EXPECT_TRUE(db->Exec(Context::Background(), "SELECT 1").ok());
}

// COMMIT after a failed statement rolls back on the server: the caller hears so.
TEST_F(PoolTest, CommitOfAFailedTransactionFails) {
  auto db = Connect(1, 1);
  auto begun = db->Begin(Context::Background());
  ASSERT_TRUE(begun.ok()) << begun.error().Text();
  // After an error PostgreSQL keeps the transaction in a failed state, in which COMMIT is answered
  // with a rollback instead of an error. Commit has to notice this from the answer.
  ASSERT_FALSE((*begun)->Exec(Context::Background(), "SELECT 1 / 0").ok());
  Status committed = (*begun)->Commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().Text(), "tools db Commit failed: the transaction was rolled back");
  auto after = db->Exec(Context::Background(), "SELECT 1");
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(db->Stats().open, 1) << "the connection outlived the failed commit";
}

TEST_F(PoolTest, KeepsAtMostTheIdleLimit) {
  // Three may be open but only one kept idle: when the block ends three come back, two are closed
  // and one stays.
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
  // Texts with quotes, backslashes, LIKE wildcards or a placeholder's form must come back
  // unchanged. The first column is compared; the LIKE column only has to be evaluated without an
  // error.
  for (std::string hostile :
       {"it's", "back\\slash", "'; drop table t; --", "100%", "a_b", "\"quoted\"", "$1", "ünï"}) {
    auto r = db->Exec(Context::Background(), "SELECT $1::text, $2::text LIKE $1::text",
                      {hostile, hostile});
    ASSERT_TRUE(r.ok()) << hostile << ": " << r.error().Text();
    EXPECT_EQ((*r)[0][0].Text(), hostile);
  }
  // An absent value arrives as NULL, and "t" is how PostgreSQL writes true as text.
  auto null = db->Exec(Context::Background(), "SELECT $1::text IS NULL", {std::nullopt});
  ASSERT_TRUE(null.ok());
  EXPECT_EQ((*null)[0][0].Text(), "t");
}

TEST_F(PoolTest, MalformedTextIsAClearError) {
  auto db = Connect(2, 2);
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The server itself refuses them, so the
  // error carries a SQLSTATE.
  auto invalid = db->Exec(Context::Background(), "SELECT $1::text", {std::string("a\xff\xfe")});
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().Text().find("invalid byte sequence for encoding \"UTF8\""),
            std::string::npos)
      << invalid.error().Text();
  ASSERT_NE(invalid.error().Find<SqlStateDetail>(), nullptr);
  EXPECT_EQ(invalid.error().Find<SqlStateDetail>()->code, "22021");

  // The explicit length of 3 keeps the bytes from the NUL on; built from the literal alone, the
  // string would end after "a".
  auto nul = db->Exec(Context::Background(), "SELECT $1::text", {std::string("a\0b", 3)});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().Text(),
            "tools db statement parameter $1 contains a NUL byte, which PostgreSQL text cannot "
            "hold");
  // The connection stays usable after both.
  EXPECT_TRUE(db->Exec(Context::Background(), "SELECT 1").ok());
}

TEST_F(PoolTest, TransactionCommitsOrRollsBack) {
  // Two connections are needed: count() runs outside the transaction while the transaction holds
  // one, and with a limit of one it would wait without end.
  auto db = Connect(2, 2);
  ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE t (v text)").ok());
  const auto count = [&] {
    return FirstInt(*db->Exec(Context::Background(), "SELECT count(*) FROM t"));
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
  // The count runs in another session, which doesn't see the insert until the commit.
  EXPECT_EQ(count(), 0) << "uncommitted row visible outside the transaction";
  ASSERT_TRUE(committed->Commit().ok());
  EXPECT_EQ(count(), 1);
  auto late = committed->Exec(Context::Background(), "SELECT 1");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "tools db transaction has already been committed or rolled back");
  // The transaction object still exists here, so it is the commit that must give the connection
  // back, not the destructor.
  EXPECT_EQ(db->Stats().in_use, 0) << "the transaction's connection was not returned";
}

// Statements with parameters are prepared once per connection and reused; a failure, in or out
// of a transaction, leaves the connection and its prepared statements usable. Both modes give
// the same answers and the same errors.
TEST_F(PoolTest, PreparedStatementsAreMadeOncePerConnectionAndSurviveFailures) {
  // Looks for one exact statement text in the view of the session's prepared statements, so this
  // query, when prepared itself, doesn't change the count.
  const auto prepared_count = [](DB& db) {
    auto r = db.Exec(Context::Background(),
                     "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1",
                     {"SELECT $1::int + 1"});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? FirstInt(*r) : -1;
  };
  std::vector<std::string> errors;
  for (const bool prepare : {false, true}) {
    SCOPED_TRACE(prepare ? "prepared" : "unprepared");
    auto db = Connect(1, 1);  // one connection: every statement meets the same session
    db->SetPrepareStatements(prepare);
    for (int i = 0; i < 3; ++i) {
      auto r = db->Exec(Context::Background(), "SELECT $1::int + 1", {i});
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(FirstInt(*r), i + 1);
    }
    // Three runs with different parameters share one text, so preparing must leave one entry, not
    // three.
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
    // PostgreSQL keeps a prepared statement when the transaction it was made in rolls back, so the
    // same text must work again here: 10 / 5 gives 2.
    auto after = db->Exec(Context::Background(), "SELECT 10 / $1::int", {5});
    ASSERT_TRUE(after.ok()) << after.error().Text();
    EXPECT_EQ(FirstInt(*after), 2);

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
  // Each mode adds three errors, one division and two syntax errors. Indexes 0 to 2 are from the
  // unprepared run and 3 to 5 from the prepared one.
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
  // Ten more than the limit, so the last ten texts have to run unprepared.
  const int texts = static_cast<int>(PreparedStatements::kMaxPerConnection) + 10;
  for (int i = 0; i < texts; ++i) {
    // The number is part of the text, which makes every statement a new one; the answer 1 + i
    // shows that crossing the limit changes no result.
    auto r = db->Exec(Context::Background(), "SELECT $1::int + " + std::to_string(i), {1});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(FirstInt(*r), i + 1);
  }
  auto count = db->Exec(Context::Background(), "SELECT count(*) FROM pg_prepared_statements");
  ASSERT_TRUE(count.ok()) << count.error().Text();
  // Exactly the limit: the earlier texts stay prepared, and the counting query, which has no
  // parameters, adds none.
  EXPECT_EQ(FirstInt(*count), static_cast<std::int64_t>(PreparedStatements::kMaxPerConnection));
}

TEST_F(PoolTest, StatementLoggerSeesFailuresWithTheirCaller) {
  auto db = Connect(1, 1);
  std::vector<std::string> seen;
  // Each trace becomes one line of statement, error or "ok", row count and calling file, so a
  // single comparison checks all four.
  db->SetStatementLogger([&](const StatementTrace& t) {
    seen.push_back(std::string(t.sql) + "|" + (t.error ? t.error->Text() : "ok") + "|" +
                   std::to_string(t.rows) + "|" + t.where.file_name());
  });
  ASSERT_TRUE(db->Exec(Context::Background(), "SELECT 1 UNION SELECT 2").ok());
  ASSERT_FALSE(db->Exec(Context::Background(), "SELECT * FROM missing_table").ok());
  ASSERT_EQ(seen.size(), 2u);
  // The file is this one because the trace names the place that called Exec, not the pool's own
  // code.
  EXPECT_EQ(seen[0], std::string("SELECT 1 UNION SELECT 2|ok|2|") + __FILE__);
  EXPECT_TRUE(
      seen[1].starts_with("SELECT * FROM missing_table|relation \"missing_table\" does "
                          "not exist (SQLSTATE 42P01)|0|"))
      << seen[1];
}

}  // namespace
}  // namespace tools::db
