// The database steps of the real binary: the migrate command and the schema check of run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <pqxx/pqxx>
#include <sstream>
#include <thread>

#include "tests/cmd/binary.hpp"
#include "tests/db/test_database.hpp"

namespace file_storage::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets its own database and directory, runs the binary as a child process with settings
// passed through the environment, and judges it by exit status, log output and the state left in
// the database.
class DatabaseCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FS_REQUIRE_POSTGRES();
    database_ = std::make_unique<TestDatabase>();
    dir_ = std::filesystem::temp_directory_path() /
           ("db_cli_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The log, the data and the database all belong to this test, so nothing is shared with an
    // installed service or another test.
    env_ = {{"QUORVANTIX_STORAGE_LOG_PATH", (dir_ / "service.log").string()},
            {"QUORVANTIX_STORAGE_DATABASE_DSN", database_->dsn()},
            {"QUORVANTIX_STORAGE_STORAGE_ROOT_PATH", (dir_ / "data").string()},
            // Nothing listens there: the database steps must not need a broker.
            {"QUORVANTIX_STORAGE_RABBIT_MQ_HOST", "127.0.0.1"},
            {"QUORVANTIX_STORAGE_RABBIT_MQ_PORT", "1"}};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Outcome Run(std::vector<std::string> args) {
    // The flag goes in front of the command. The file it names is never created, so no
    // configuration file takes part and the settings come from env_.
    args.insert(args.begin(), {"--config", (dir_ / "absent.json").string()});
    return Binary(dir_.string()).Run(args, env_);
  }

  // Joins the first column of all rows with ";", writing NULL for a null; no rows give an empty
  // string, which the polling below relies on. Each call opens a new connection without a
  // transaction block, so a statement takes effect at once and no lock is left behind.
  std::string Query(const std::string& sql) {
    pqxx::connection c(database_->dsn());
    pqxx::nontransaction tx(c);
    std::string out;
    for (const auto& row : tx.exec(sql)) {
      out += (out.empty() ? "" : ";") + std::string(row[0].is_null() ? "NULL" : row[0].c_str());
    }
    return out;
  }

  // The "message" values of the records, in order.
  static std::vector<std::string> Messages(const std::string& out) {
    std::vector<std::string> messages;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      // The marker is nine characters long, hence the 9 in the offsets: found at 20, the text
      // starts at 29. Lines without it are skipped.
      const auto start = line.find("message=\"");
      if (start == std::string::npos) {
        continue;
      }
      // The text ends at the first quote followed by a space. Escapes inside it are kept as
      // written.
      const auto end = line.find("\" ", start + 9);
      messages.push_back(line.substr(start + 9, end - start - 9));
    }
    return messages;
  }

  // Compares whole messages; part of one does not match.
  static bool Contains(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
  }

  std::unique_ptr<TestDatabase> database_;
  std::filesystem::path dir_;
  // Handed to the binary at each start, so a test can change entries before it starts one.
  std::map<std::string, std::string> env_;
};

TEST_F(DatabaseCliTest, MigrateUpTwiceThenDown) {
  Outcome o = Run({"migrate"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(Query("SELECT version FROM version"), "1.20.2.0");
  EXPECT_EQ(Query("SELECT count(*) FROM migrations WHERE state = 'success'"), "6");
  auto messages = Messages(o.out);
  ASSERT_FALSE(messages.empty()) << o.out;
  // Only the end is compared, because other text precedes it in the record.
  EXPECT_TRUE(
      messages.back().ends_with(" Migrations completed, current repository version is up to date"))
      << messages.back();

  o = Run({"migrate"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  // With everything applied already, the second run must succeed without executing any migration.
  EXPECT_EQ(o.out.find("Executing"), std::string::npos) << o.out;

  o = Run({"migrate", "--down", "--version", "1.0.0.1"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  // The target version itself stays applied; only the later ones are undone.
  EXPECT_EQ(Query("SELECT version FROM version"), "1.0.0.1");
  const auto first = o.out.find("version 1.20.2.0");
  const auto down = o.out.find("version 1.18.0.0");
  const auto mid = o.out.find("version 1.0.0.3");
  const auto last = o.out.find("version 1.0.0.2");
  EXPECT_TRUE(first < down && down < mid && mid < last) << o.out;
}

TEST_F(DatabaseCliTest, MigrateWithAnUnreadableVersionFails) {
  const Outcome o = Run({"migrate", "--version", "latest"});
  EXPECT_EQ(o.status, 1);
  // Each layer puts its own name in front of the error it passes on, so the chain reads from the
  // command down to the cause. A changed prefix at any layer breaks this comparison.
  EXPECT_TRUE(Contains(Messages(o.out),
                       "cmd - Migrate executeMigrations failed: cmd - executeMigrations Invoke "
                       "failed: cmd - executeMigrations migratorConstructor failed: di - "
                       "provideMigrationManager NewMigrationsManager failed: version parse "
                       "failed"))
      << o.out;
}

TEST_F(DatabaseCliTest, MigrateExitsWithAFatalRecordWhenAMigrationFails) {
  // A table of the same name but another shape: the baseline's index needs "bucket_name".
  Query("CREATE TABLE file_metadata (relative_path text primary key)");
  const Outcome o = Run({"migrate"});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  // Searches the raw output instead of using Messages, which would stop at the escaped quote
  // before "does not exist", as a space follows it. This also lets the check include the log
  // level.
  EXPECT_NE(o.out.find("logLevel=fatal message=\"cmd - Migrate executeMigrations failed: cmd - "
                       "executeMigrations Invoke failed: cmd - executeMigrations Migrate failed: "
                       "version_1_0_0_0 migration Migrate Exec failed: column \\\"bucket_name\\\" "
                       "does not exist (SQLSTATE 42703)\""),
            std::string::npos)
      << o.out;
  EXPECT_EQ(Query("SELECT state FROM migrations WHERE version = '1.0.0.0'"), "failure");
  // to_regclass gives NULL for a table that does not exist, so "t" means the failed baseline left
  // no bucket_metadata behind, although its failure is on record.
  EXPECT_EQ(Query("SELECT to_regclass('bucket_metadata') IS NULL"), "t") << "not rolled back";
}

// A process killed while a migration's transaction is open, after its schema change and before
// its bookkeeping: the next run applies the migration once.
TEST_F(DatabaseCliTest, MigrationKilledBeforeItsBookkeepingIsAppliedOnceByTheNextRun) {
  ASSERT_EQ(Run({"migrate", "--version", "1.18.0"}).status, 0);
  // Readers pass, writers wait: the bookkeeping of the next migration blocks.
  pqxx::connection holder(database_->dsn());
  pqxx::work lock(holder);
  // The lock lasts as long as this transaction stays open, so it is held on a connection of its
  // own while Query reads through others.
  lock.exec("LOCK TABLE migrations IN EXCLUSIVE MODE");

  Binary binary(dir_.string());
  binary.Start({"--config", (dir_ / "absent.json").string(), "migrate"}, env_);
  // Finds the server process that is stuck on the lock. Limiting it to the current database keeps
  // other tests' sessions out, and this query can't match itself because it starts with SELECT.
  const std::string waiting =
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
      "wait_event_type = 'Lock' AND query LIKE 'UPDATE migrations%'";
  // Both waiting loops share this deadline, so together they get 60 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string pid;
  while ((pid = Query(waiting)).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the bookkeeping never waited";
    std::this_thread::sleep_for(20ms);
  }
  ::kill(binary.pid(), SIGKILL);
  // Collects the killed child. SIGKILL can't be caught, so the binary had no chance to roll back
  // or tidy up itself.
  binary.Wait();
  // Must come before the next wait: while the lock is held, the orphaned server process stays
  // blocked in its UPDATE and does not notice that the client is gone.
  lock.abort();
  // The server process of the killed client ends once it finds its client gone.
  while (Query("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) != "0") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed client's session lives";
    std::this_thread::sleep_for(20ms);
  }
  // Checked only once the old session has ended, since its open transaction is rolled back by
  // then. The new table is gone, the migration is still merely registered and the version has not
  // moved.
  EXPECT_EQ(Query("SELECT to_regclass('bucket_file_count') IS NULL"), "t");
  EXPECT_EQ(Query("SELECT state FROM migrations WHERE version = '1.20.2.0'"), "registered");
  EXPECT_EQ(Query("SELECT version FROM version"), "1.18.0.0");

  const Outcome o = Run({"migrate"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const std::string executed = "Executing versioned migration: version 1.20.2.0";
  const auto first = o.out.find(executed);
  EXPECT_NE(first, std::string::npos) << o.out;
  // Searches on from just behind the first hit, so a second execution in the same run would be
  // found.
  EXPECT_EQ(o.out.find(executed, first + 1), std::string::npos) << o.out;
  EXPECT_EQ(Query("SELECT to_regclass('bucket_file_count') IS NOT NULL"), "t");
  EXPECT_EQ(Query("SELECT state FROM migrations WHERE version = '1.20.2.0'"), "success");
  EXPECT_EQ(Query("SELECT version FROM version"), "1.20.2.0");
}

TEST_F(DatabaseCliTest, RunRefusesAnUnmigratedDatabase) {
  const Outcome o = Run({"run"});
  EXPECT_EQ(o.status, 1);
  const auto messages = Messages(o.out);
  // Fatal on failure, because the index size() - 2 below would wrap around with fewer than two
  // messages.
  ASSERT_GE(messages.size(), 2u) << o.out;
  // The hint about --force has to come directly before the final error.
  EXPECT_EQ(messages[messages.size() - 2],
            "Migrations not fulfilled, use flag --force to start anyway");
  EXPECT_EQ(messages.back(),
            "cmd - Run checkDB failed: cmd - checkDB Invoke failed: checkDB failed: found not "
            "completed forthcoming migrations, consider migrating");
  EXPECT_NE(o.out.find("logLevel=fatal message=\"cmd - Run checkDB failed"), std::string::npos);
}

TEST_F(DatabaseCliTest, RunWithForceWarnsAndGoesOn) {
  Binary binary(dir_.string());
  // Started without waiting for its end, because with --force the process goes on past the schema
  // check and has to be stopped by a signal.
  binary.Start({"--config", (dir_ / "absent.json").string(), "run", "--force"}, env_);
  const std::string notice =
      "Force start, you must repair database and restart app in standard mode";
  // The signal may be sent only after the notice has appeared; sent earlier, it could end the
  // process before the check.
  EXPECT_TRUE(binary.WaitForOutput(notice, 60s));
  ::kill(binary.pid(), SIGTERM);
  const Outcome o = binary.Wait();
  const auto messages = Messages(o.out);
  const auto reason = std::find(messages.begin(), messages.end(),
                                "found not completed forthcoming migrations, consider migrating");
  ASSERT_NE(reason, messages.end()) << o.out;
  // Guards the dereference below when the reason is the last message.
  ASSERT_NE(reason + 1, messages.end());
  // The reason must stand directly before the notice, so the log explains why the start was
  // forced.
  EXPECT_EQ(*(reason + 1), notice);
  EXPECT_NE(o.out.find("logLevel=warning message=\"Force start"), std::string::npos);
  EXPECT_EQ(o.out.find("cmd - Run checkDB failed"), std::string::npos);
}

TEST_F(DatabaseCliTest, RunWithMigrateStartsOnAFreshDatabase) {
  // Serving needs the broker too.
  for (const auto& [k, v] : TestBrokerSettings())
    env_[k] = v;
  Binary binary(dir_.string());
  // The environment now holds the test broker's settings too, added to or replacing those from
  // SetUp, where the broker port has no listener.
  binary.Start({"--config", (dir_ / "absent.json").string(), "run", "--migrate"}, env_);
  // The schema check comes right after the migration; it must pass without a warning, and
  // serving starts after it.
  EXPECT_TRUE(binary.WaitForOutput("HTTP server starting on", 60s));
  ::kill(binary.pid(), SIGTERM);
  const Outcome o = binary.Wait();
  // Queried after the process has ended, so it shows what was really committed by the migration.
  EXPECT_EQ(Query("SELECT version FROM version"), "1.20.2.0");
  EXPECT_EQ(o.out.find("Migrations not fulfilled"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("cmd - Run checkDB failed"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace file_storage::testing
