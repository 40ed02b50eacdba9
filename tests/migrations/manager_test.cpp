// The migration manager against a real PostgreSQL database: schema, bookkeeping, apply, undo
// and the fulfilment check.
#include <gtest/gtest.h>

#include <barrier>
#include <optional>
#include <regex>
#include <thread>

#include "src/migrations/manager.hpp"
#include "src/migrations/migrations.hpp"
#include "tests/db/test_database.hpp"
#include "tools/db/pool.hpp"

namespace file_storage::migrations {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// Each test starts with a fresh TestDatabase and drives one or more managers against it, then
// judges the outcome by the rows Query reads back, by the captured log lines and by the text
// Reason gets from CheckFulfillment. Managers made in one test share db_ and log_, so a second
// Manager call stands for a later start of the service, perhaps another build, on the same
// database. TakeLog empties log_, so it has to be called between two runs whose lines must be told
// apart.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FS_REQUIRE_POSTGRES();
    database_ = std::make_unique<testing::TestDatabase>();
    auto db = tools::db::ConnectDB(database_->dsn(), 4, 4, 0ns);
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with an
    // empty db_.
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = *db;
  }

  // A manager with the service's migrations, or with the first `versioned` of them only (an
  // older build). Its log lines go to log_.
  std::unique_ptr<MigrationsManager> Manager(const std::string& target,
                                             std::optional<std::size_t> versioned = {}) {
    // The callback holds `this` and appends without a lock, so a manager must not outlive the
    // fixture and must log from one thread at a time. The test with several threads therefore
    // builds its managers itself.
    auto m = MigrationsManager::New(db_, target, [this](std::string_view text) { log_ += text; });
    EXPECT_TRUE(m.ok());
    (*m)->RegisterBaselineMigrations(BaselineMigrations());
    auto all = VersionedMigrations();
    all.resize(versioned.value_or(all.size()));
    (*m)->RegisterVersionedMigrations(all);
    return std::move(*m);
  }

  // Renders every field as text so that expectations can be plain string literals. Statements that
  // return nothing, such as INSERT or UPDATE, go through here too and give an empty Rows.
  Rows Query(const std::string& sql) {
    auto r = db_->Exec(tools::Context::Background(), sql);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // one. The streamed error text is evaluated only when the check fails.
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().Text();
    Rows rows;
    if (!r.ok()) {
      return rows;
    }
    for (tools::db::Row row : *r) {
      std::vector<std::string> fields;
      for (int i = 0; i < row.size(); ++i) {
        // A SQL null becomes the word NULL, so it can be told from an empty string. Booleans
        // arrive as "t" and "f".
        fields.push_back(row[i].IsNull() ? "NULL" : std::string(row[i].Text()));
      }
      rows.push_back(fields);
    }
    return rows;
  }

  // Also checks that the version table holds exactly one row, meaning that a new version replaces
  // the old one and is not added beside it. It can't be used where no step has run yet, since the
  // table is then empty.
  std::string SavedVersion() {
    Rows rows = Query("SELECT version FROM version");
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? "" : rows[0][0];
  }

  // The log's lines without their date prefix; every line must carry one.
  std::vector<std::string> TakeLog() {
    // The first capture group is the message behind the date and time. The regex is static because
    // compiling it is costly compared with matching one line.
    static const std::regex kDated(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < log_.size()) {
      // If the last line has no newline, `end` is npos and substr clamps the length to the rest of
      // the text. For "a\nb", start goes from 0 to 2 and then to 3, the size, which ends the loop.
      const std::size_t end = log_.find('\n', start);
      const std::string line = log_.substr(start, end - start);
      std::smatch m;
      if (std::regex_match(line, m, kDated)) {
        lines.push_back(m[1]);
      } else {
        ADD_FAILURE() << "log line without date: " << line;
      }
      start = end == std::string::npos ? log_.size() : end + 1;
    }
    // Clearing makes the next call return only what was logged after this one.
    log_.clear();
    return lines;
  }

  // Reduces a log to the lines that announce a step, in their order, so a test can compare which
  // steps ran without listing the preparation and completion lines around them.
  static std::vector<std::string> Executed(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& line : log) {
      if (line.starts_with("Executing ") || line.starts_with("Downgrading ")) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Turns the check into one comparable string. A check that itself fails also returns
  // "fulfilled", but by then the EXPECT above has already failed the test. `reason` is read only
  // when the database is not fulfilled.
  std::string Reason(MigrationsManager& m) {
    auto f = m.CheckFulfillment(tools::Context::Background());
    EXPECT_TRUE(f.ok()) << f.error().Text();
    if (!f.ok() || f->fulfilled) {
      return "fulfilled";
    }
    return f->reason->Text();
  }

  // Declared before db_ and so destroyed after it: members go in reverse order, and the fixture
  // lets go of its connections before the database object disappears.
  std::unique_ptr<testing::TestDatabase> database_;
  std::shared_ptr<tools::db::DB> db_;
  std::string log_;
};

// The answer whenever a step up to the target still has to run: on an empty database, after an
// undo, after an upgrade of the build and after a step that failed midway.
constexpr const char* kNotCompleted =
    "found not completed forthcoming migrations, consider migrating";

TEST_F(ManagerTest, ApplyOnEmptyDatabaseBuildsTheWholeSchema) {
  auto m = Manager("1.20.2");
  // The check must work without the bookkeeping tables and must not create them: the log compared
  // below still reports both as not found, and holds no line from the check.
  EXPECT_EQ(Reason(*m), kNotCompleted);
  ASSERT_TRUE(m->Migrate(tools::Context::Background()).ok());

  // The whole list is compared, so the order is fixed too: four lines of preparation, two for each
  // of the six steps with the baseline first and the versioned ones ascending, and one closing
  // line, 17 in all.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{
                           "Preparing migrations execution",
                           "Table versions not found, creating",
                           "Table migrations not found, creating",
                           "No successful baseline migrations found, planning to execute latest "
                           "available",
                           "Executing baseline migration: version 1.0.0.0. State: registered",
                           "Migration Complete",
                           "Executing versioned migration: version 1.0.0.1. State: registered",
                           "Migration Complete",
                           "Executing versioned migration: version 1.0.0.2. State: registered",
                           "Migration Complete",
                           "Executing versioned migration: version 1.0.0.3. State: registered",
                           "Migration Complete",
                           "Executing versioned migration: version 1.18.0.0. State: registered",
                           "Migration Complete",
                           "Executing versioned migration: version 1.20.2.0. State: registered",
                           "Migration Complete",
                           "Migrations completed, current repository version is up to date",
                       }));
  // The target was given as 1.20.2, but versions are stored with four parts, the missing one being
  // 0.
  EXPECT_EQ(SavedVersion(), "1.20.2.0");
  // Timestamps differ from run to run, so only their presence and order are compared. The id is
  // the MigrationID of type and version; 3507559312 is above 2147483647, so the column has to hold
  // more than a signed 32-bit value.
  EXPECT_EQ(
      Query("SELECT id, rank, type, version, description, checksum, state, "
            "registered_on IS NOT NULL, executed_on >= registered_on FROM migrations "
            "ORDER BY rank"),
      (Rows{
          {"138888543", "1", "baseline", "1.0.0.0", "initial migration", "", "success", "t", "t"},
          {"3507559312", "2", "versioned", "1.0.0.1",
           "Add temporary, time_to_live_ns columns to file_metadata table", "", "success", "t",
           "t"},
          {"3557892169", "3", "versioned", "1.0.0.2",
           "Add on delete cascade for bucket_name foreign key", "", "success", "t", "t"},
          {"3541114550", "4", "versioned", "1.0.0.3",
           "Add file usage counter to keep file when one of many references to file "
           "deleted and avoid storing duplicates",
           "", "success", "t", "t"},
          {"711627992", "5", "versioned", "1.18.0.0", "add service_metadata table", "", "success",
           "t", "t"},
          {"106023921", "6", "versioned", "1.20.2.0",
           "add bucket_file_count table kept by triggers to choose a bucket without counting its "
           "files",
           "", "success", "t", "t"},
      }));

  EXPECT_EQ(Query("SELECT table_name, table_type FROM information_schema.tables WHERE "
                  "table_schema = 'public' ORDER BY table_name"),
            (Rows{{"bucket_file_count", "BASE TABLE"},
                  {"bucket_metadata", "BASE TABLE"},
                  {"file_metadata", "BASE TABLE"},
                  {"migrations", "BASE TABLE"},
                  {"service_metadata", "BASE TABLE"},
                  {"version", "BASE TABLE"},
                  {"view_bucket_metadata", "VIEW"}}));
  // A column without a default has a null there; coalesce shows it as an empty string instead of
  // NULL.
  const std::string columns =
      "SELECT column_name, data_type, coalesce(column_default, ''), is_nullable FROM "
      "information_schema.columns WHERE table_name = '";
  EXPECT_EQ(Query(columns + "file_metadata' ORDER BY ordinal_position"),
            (Rows{{"relative_path", "text", "", "NO"},
                  {"create_date", "timestamp with time zone", "", "YES"},
                  {"name", "text", "", "YES"},
                  {"original_name", "text", "", "YES"},
                  {"bucket_name", "text", "", "YES"},
                  {"is_directory", "boolean", "", "YES"},
                  {"is_temporary", "boolean", "false", "YES"},
                  {"time_to_live_ns", "bigint", "0", "YES"},
                  {"num_usages", "bigint", "1", "YES"}}));
  EXPECT_EQ(Query(columns + "bucket_metadata' ORDER BY ordinal_position"),
            (Rows{{"name", "text", "", "NO"},
                  {"create_date", "timestamp with time zone", "", "YES"},
                  {"created_by_user", "boolean", "", "YES"}}));
  EXPECT_EQ(Query(columns + "service_metadata' ORDER BY ordinal_position"),
            (Rows{{"type", "text", "", "NO"}}));
  EXPECT_EQ(Query(columns + "view_bucket_metadata' ORDER BY ordinal_position"),
            (Rows{{"name", "text", "", "YES"},
                  {"create_date", "timestamp with time zone", "", "YES"},
                  {"created_by_user", "boolean", "", "YES"},
                  {"len", "bigint", "", "YES"}}));
  EXPECT_EQ(Query("SELECT constraint_name, delete_rule FROM "
                  "information_schema.referential_constraints"),
            (Rows{{"fk_bucket_name", "CASCADE"}}));
  EXPECT_EQ(Query("SELECT indexname FROM pg_indexes WHERE tablename = 'file_metadata' AND "
                  "indexname = 'fk_file_metadata_bucket_name'"),
            (Rows{{"fk_file_metadata_bucket_name"}}));
  EXPECT_EQ(Reason(*m), "fulfilled");
}

TEST_F(ManagerTest, ApplyingAgainChangesNothing) {
  ASSERT_TRUE(Manager("1.20.2")->Migrate(tools::Context::Background()).ok());
  // All columns are kept, the timestamps included, so even a rewrite of a row with the same state
  // and a new time would show up in the comparison below.
  const Rows before = Query("SELECT * FROM migrations ORDER BY rank");
  TakeLog();

  ASSERT_TRUE(Manager("1.20.2")->Migrate(tools::Context::Background()).ok());
  // Neither table is reported as missing and no step is announced, so the second run recognised
  // the work of the first from the database alone.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{
                           "Preparing migrations execution",
                           "Migrations completed, current repository version is up to date"}));
  EXPECT_EQ(Query("SELECT * FROM migrations ORDER BY rank"), before);
  EXPECT_EQ(SavedVersion(), "1.20.2.0");
}

TEST_F(ManagerTest, DowngradeUndoesNewestFirstAndKeepsData) {
  ASSERT_TRUE(Manager("1.20.2")->Migrate(tools::Context::Background()).ok());
  TakeLog();

  ASSERT_TRUE(Manager("1.0.0.1")->Downgrade(tools::Context::Background()).ok());
  const auto log = TakeLog();
  EXPECT_EQ(Executed(log),
            (std::vector<std::string>{
                "Downgrading versioned migration: version 1.20.2.0. State: success",
                "Downgrading versioned migration: version 1.18.0.0. State: success",
                "Downgrading versioned migration: version 1.0.0.3. State: success",
                "Downgrading versioned migration: version 1.0.0.2. State: success"}));
  EXPECT_EQ(log.front(), "Preparing downgrade execution");
  EXPECT_EQ(log.back(), "Downgrade completed");
  EXPECT_EQ(SavedVersion(), "1.0.0.1");
  // Undone steps keep their row, rank and execution time and only change state. The next Migrate
  // finds them by that state and doesn't register them anew.
  EXPECT_EQ(Query("SELECT version, state, executed_on IS NOT NULL FROM migrations ORDER BY rank"),
            (Rows{{"1.0.0.0", "success", "t"},
                  {"1.0.0.1", "success", "t"},
                  {"1.0.0.2", "undone", "t"},
                  {"1.0.0.3", "undone", "t"},
                  {"1.18.0.0", "undone", "t"},
                  {"1.20.2.0", "undone", "t"}}));
  // The steps that do nothing left the table and the column in place.
  EXPECT_EQ(Query("SELECT count(*) FROM information_schema.columns WHERE table_name = "
                  "'file_metadata' AND column_name = 'num_usages'"),
            (Rows{{"1"}}));
  // to_regclass gives null for an unknown name where a direct query would raise an error, so
  // presence can be tested either way.
  EXPECT_EQ(Query("SELECT to_regclass('service_metadata') IS NOT NULL"), (Rows{{"t"}}));

  // Before 1.0.0.2 a bucket's deletion orphans its files instead of deleting them.
  Query("INSERT INTO bucket_metadata (name) VALUES ('b')");
  Query("INSERT INTO file_metadata (relative_path, bucket_name) VALUES ('b/f', 'b')");
  Query("DELETE FROM bucket_metadata WHERE name = 'b'");
  EXPECT_EQ(Query("SELECT relative_path, bucket_name FROM file_metadata"), (Rows{{"b/f", "NULL"}}));
  EXPECT_EQ(Reason(*Manager("1.20.2")), kNotCompleted);

  // Applying again redoes the undone steps, and deletion cascades again.
  ASSERT_TRUE(Manager("1.20.2")->Migrate(tools::Context::Background()).ok());
  EXPECT_EQ(
      Executed(TakeLog()),
      (std::vector<std::string>{"Executing versioned migration: version 1.0.0.2. State: undone",
                                "Executing versioned migration: version 1.0.0.3. State: undone",
                                "Executing versioned migration: version 1.18.0.0. State: undone",
                                "Executing versioned migration: version 1.20.2.0. State: undone"}));
  EXPECT_EQ(SavedVersion(), "1.20.2.0");
  Query("INSERT INTO bucket_metadata (name) VALUES ('c')");
  Query("INSERT INTO file_metadata (relative_path, bucket_name) VALUES ('c/f', 'c')");
  Query("DELETE FROM bucket_metadata WHERE name = 'c'");
  // Only c/f went with its bucket. The row b/f lost its bucket name earlier, so no cascade reaches
  // it, and it also survived the second upgrade.
  EXPECT_EQ(Query("SELECT relative_path FROM file_metadata"), (Rows{{"b/f"}}));
}

TEST_F(ManagerTest, DatabaseOfAnOlderBuildGetsOnlyTheNewSteps) {
  ASSERT_TRUE(Manager("1.0.0.2", 2)->Migrate(tools::Context::Background()).ok());
  EXPECT_EQ(SavedVersion(), "1.0.0.2");
  Query("INSERT INTO bucket_metadata (name) VALUES ('b')");
  Query("INSERT INTO file_metadata (relative_path, bucket_name) VALUES ('b/old', 'b')");
  TakeLog();

  auto m = Manager("1.20.2");
  EXPECT_EQ(Reason(*m), kNotCompleted);
  ASSERT_TRUE(m->Migrate(tools::Context::Background()).ok());
  EXPECT_EQ(Executed(TakeLog()),
            (std::vector<std::string>{
                "Executing versioned migration: version 1.0.0.3. State: registered",
                "Executing versioned migration: version 1.18.0.0. State: registered",
                "Executing versioned migration: version 1.20.2.0. State: registered"}));
  EXPECT_EQ(SavedVersion(), "1.20.2.0");
  // The row was written before num_usages existed and receives the column's default, so an old
  // file counts as used once.
  EXPECT_EQ(Query("SELECT relative_path, num_usages FROM file_metadata"), (Rows{{"b/old", "1"}}));
  // Steps registered later continue the ranks: the older build used 1 to 3, the new steps get 4 to
  // 6.
  EXPECT_EQ(Query("SELECT rank, version FROM migrations ORDER BY rank"), (Rows{{"1", "1.0.0.0"},
                                                                               {"2", "1.0.0.1"},
                                                                               {"3", "1.0.0.2"},
                                                                               {"4", "1.0.0.3"},
                                                                               {"5", "1.18.0.0"},
                                                                               {"6", "1.20.2.0"}}));
  EXPECT_EQ(Reason(*m), "fulfilled");
}

TEST_F(ManagerTest, BucketCountsAreFilledFromExistingRowsAndGoWithTheUndo) {
  ASSERT_TRUE(Manager("1.18.0", 4)->Migrate(tools::Context::Background()).ok());
  Query("INSERT INTO bucket_metadata (name) VALUES ('a'), ('b'), ('empty')");
  Query(
      "INSERT INTO file_metadata (relative_path, bucket_name) SELECT 'a/' || i, 'a' "
      "FROM generate_series(1, 5) i");
  // The row 'x' belongs to no bucket and must not turn up in any count.
  Query("INSERT INTO file_metadata (relative_path, bucket_name) VALUES ('b/1', 'b'), ('x', NULL)");
  // Summing per bucket makes the test independent of how many rows of bucket_file_count a bucket's
  // total is spread over.
  const std::string kept =
      "SELECT bucket_name, sum(len) FROM bucket_file_count GROUP BY 1 ORDER BY 1";

  ASSERT_TRUE(Manager("1.20.2")->Migrate(tools::Context::Background()).ok());
  // The bucket 'empty' has no files and gets no row at all, and there is no group for the null
  // bucket of 'x'.
  EXPECT_EQ(Query(kept), (Rows{{"a", "5"}, {"b", "1"}}));
  Query("INSERT INTO file_metadata (relative_path, bucket_name) VALUES ('a/6', 'a')");
  Query("DELETE FROM file_metadata WHERE relative_path = 'b/1'");
  // The triggers keep the totals without a new migration: 5 + 1 = 6 for a, 1 - 1 = 0 for b. A
  // bucket that had files stays listed with 0.
  EXPECT_EQ(Query(kept), (Rows{{"a", "6"}, {"b", "0"}}));

  ASSERT_TRUE(Manager("1.18.0")->Downgrade(tools::Context::Background()).ok());
  EXPECT_EQ(SavedVersion(), "1.18.0.0");
  EXPECT_EQ(Query("SELECT to_regclass('bucket_file_count') IS NULL"), (Rows{{"t"}}));
  EXPECT_EQ(Query("SELECT count(*) FROM pg_proc WHERE proname LIKE 'bucket_file_count%'"),
            (Rows{{"0"}}));
  // PostgreSQL implements foreign keys with internal triggers, which would be counted here without
  // the filter.
  EXPECT_EQ(Query("SELECT count(*) FROM pg_trigger WHERE NOT tgisinternal"), (Rows{{"0"}}));
  // Inserted while nothing keeps the counts. A trigger left behind without its table would make
  // this insert fail.
  Query("INSERT INTO file_metadata (relative_path, bucket_name) VALUES ('b/2', 'b')");

  // Applying again counts what happened meanwhile.
  ASSERT_TRUE(Manager("1.20.2")->Migrate(tools::Context::Background()).ok());
  // The table is filled from the file rows again, not from earlier totals: b lost b/1 and gained
  // b/2, so it is back at 1.
  EXPECT_EQ(Query(kept), (Rows{{"a", "6"}, {"b", "1"}}));
}

TEST_F(ManagerTest, CheckNamesWhyTheDatabaseIsNotReady) {
  ASSERT_TRUE(Manager("1.20.2")->Migrate(tools::Context::Background()).ok());
  EXPECT_EQ(Reason(*Manager("1.0.0.3")),
            "target version falls behind migrations, consider raising target version");
  // Editing the row leaves the saved version at the target, so no step is outstanding and the
  // failed state alone decides the answer.
  Query("UPDATE migrations SET state = 'failure' WHERE version = '1.0.0.1'");
  EXPECT_EQ(Reason(*Manager("1.20.2")), "found failed migrations, consider fixing your db");
}

// A step whose SQL the server rejects.
class BrokenMigration final : public VersionedMigration {
 public:
  explicit BrokenMigration(Version v) : v_(v) {}
  Version GetVersion() const override { return v_; }
  std::string Description() const override { return "broken"; }
  // Wraps the server's error so that the test can find both parts in the final text: the prefix
  // given here and the server's message with its SQLSTATE.
  tools::Status Migrate(const tools::Context& ctx, tools::db::Executor& db) const override {
    // The first statement succeeds: the failure must roll it back.
    auto r = db.Exec(ctx, "CREATE TABLE half_done (x int); SELECT * FROM no_such_table");
    return r.ok() ? tools::Ok()
                  : tools::Status(tools::Wrap(r.error(), "broken migration Migrate Exec failed"));
  }
  tools::Status Downgrade(const tools::Context&, tools::db::Executor&) const override {
    return tools::Ok();
  }

 private:
  Version v_;
};

TEST_F(ManagerTest, FailedStepIsRecordedAndRolledBack) {
  auto m = Manager("1.20.2");
  m->RegisterVersionedMigrations({std::make_shared<BrokenMigration>(Version{1, 19, 0, 0})});
  auto applied = m->Migrate(tools::Context::Background());
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().Text(),
            "broken migration Migrate Exec failed: relation \"no_such_table\" does not exist "
            "(SQLSTATE 42P01)");
  const auto log = TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Error occurred on migrate: broken migration Migrate Exec failed: relation "
                      "\"no_such_table\" does not exist (SQLSTATE 42P01)"),
            log.end());
  // Being the last line as well shows that the run stopped there and didn't go on to 1.20.2.0.
  EXPECT_EQ(log.back(),
            "Error occurred on migrate: broken migration Migrate Exec failed: relation "
            "\"no_such_table\" does not exist (SQLSTATE 42P01)");
  // The failure row is kept while the table half_done is gone, so the state must be written
  // outside the transaction that is rolled back with the step.
  EXPECT_EQ(Query("SELECT state FROM migrations WHERE version = '1.19.0.0'"), (Rows{{"failure"}}));
  EXPECT_EQ(Query("SELECT to_regclass('half_done') IS NULL"), (Rows{{"t"}}));
  EXPECT_EQ(SavedVersion(), "1.18.0.0");
  // A failed row and outstanding steps exist together here, and the check reports the outstanding
  // ones. The message about failed migrations appears when the saved version has reached the
  // target, as in CheckNamesWhyTheDatabaseIsNotReady.
  EXPECT_EQ(Reason(*m), kNotCompleted);
}

TEST_F(ManagerTest, MigrationCommitsOnlyTogetherWithItsBookkeeping) {
  ASSERT_TRUE(Manager("1.20.2")->Migrate(tools::Context::Background()).ok());
  // Each step's schema change takes away a table its own bookkeeping writes next.
  const auto step = std::make_shared<SqlMigration>(
      "breaks_bookkeeping", Version{1, 21, 0, 0}, "breaks bookkeeping",
      "CREATE TABLE applied (x int); ALTER TABLE version RENAME TO version_moved",
      "DROP TABLE kept; ALTER TABLE migrations RENAME TO migrations_moved");
  auto m = Manager("1.21.0");
  m->RegisterVersionedMigrations({step});
  // The step's own SQL is valid; what fails is the write to the version table, which the step has
  // just renamed. Schema change and bookkeeping must therefore share one transaction for both to
  // vanish.
  ASSERT_FALSE(m->Migrate(tools::Context::Background()).ok());
  EXPECT_EQ(Query("SELECT to_regclass('applied') IS NULL, to_regclass('version') IS NOT NULL"),
            (Rows{{"t", "t"}}));
  EXPECT_EQ(SavedVersion(), "1.20.2.0");
  // The row was registered before the step's transaction, so it survives the rollback, and this
  // kind of error leaves it at "registered" and not at "failure".
  EXPECT_EQ(Query("SELECT state FROM migrations WHERE version = '1.21.0.0'"),
            (Rows{{"registered"}}));

  // The same for an undo: the step stays applied.
  Query("CREATE TABLE kept (x int)");
  Query("UPDATE migrations SET state = 'success' WHERE version = '1.21.0.0'");
  Query("UPDATE version SET version = '1.21.0.0'");
  auto undo = Manager("1.20.2");
  undo->RegisterVersionedMigrations({step});
  ASSERT_FALSE(undo->Downgrade(tools::Context::Background()).ok());
  // DROP TABLE is transactional in PostgreSQL, so the dropped table returns together with the old
  // name of the migrations table.
  EXPECT_EQ(Query("SELECT to_regclass('kept') IS NOT NULL, to_regclass('migrations') IS NOT NULL"),
            (Rows{{"t", "t"}}));
  EXPECT_EQ(SavedVersion(), "1.21.0.0");
  EXPECT_EQ(Query("SELECT state FROM migrations WHERE version = '1.21.0.0'"), (Rows{{"success"}}));
}

TEST_F(ManagerTest, RefusesToRegisterBelowAnExistingVersion) {
  ASSERT_TRUE(Manager("1.20.2")->Migrate(tools::Context::Background()).ok());
  auto m = Manager("1.20.2");
  m->RegisterVersionedMigrations({std::make_shared<BrokenMigration>(Version{1, 0, 0, 5})});
  auto applied = m->Migrate(tools::Context::Background());
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().Text(),
            "Attempting to register migration with lower version than existing one. Type: "
            "versioned. Identifier: 3574669788");
  // Downgrade registers its steps first too, so it gives the same error even though the target
  // equals the saved version and nothing would be undone.
  auto undone = m->Downgrade(tools::Context::Background());
  ASSERT_FALSE(undone.ok());
  EXPECT_EQ(undone.error().Text(), applied.error().Text());
}

TEST_F(ManagerTest, DowngradeNeedsTheBookkeepingTables) {
  // Unlike Migrate, Downgrade doesn't create missing bookkeeping tables: without them there is no
  // record of what to undo.
  auto undone = Manager("1.0.0.0")->Downgrade(tools::Context::Background());
  ASSERT_FALSE(undone.ok());
  EXPECT_EQ(undone.error().Text(),
            "No migration table or version table found. Cannot perform downgrade");
}

TEST_F(ManagerTest, TargetBelowTheBaselineRunsNothing) {
  ASSERT_TRUE(Manager("0.9.0")->Migrate(tools::Context::Background()).ok());
  const auto log = TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "No relevant baseline migrations for current target version found"),
            log.end());
  EXPECT_TRUE(Executed(log).empty());
  // The table has been created but no version was saved, hence a count here and not SavedVersion,
  // which expects one row.
  EXPECT_EQ(Query("SELECT count(*) FROM version"), (Rows{{"0"}}));
}

TEST_F(ManagerTest, InstancesMigratingTogetherApplyEachStepOnce) {
  constexpr int kInstances = 4;
  // Each thread writes only to its own element, and the vectors have their final size before the
  // threads start, so no lock is needed.
  std::vector<std::string> logs(kInstances);
  std::vector<tools::Status> results(kInstances);
  std::barrier start(kInstances);
  {
    // A jthread joins when destroyed, so the end of this block waits for all instances, and the
    // logs and results are read only afterwards.
    std::vector<std::jthread> instances;
    for (int i = 0; i < kInstances; ++i) {
      // `i` is captured by value because the loop changes it while the threads run.
      instances.emplace_back([&, i] {
        // One connection each: every step must run on the single connection it holds.
        auto db = tools::db::ConnectDB(database_->dsn(), 1, 1, 0ns);
        ASSERT_TRUE(db.ok()) << db.error().Text();
        auto m = MigrationsManager::New(*db, "1.20.2",
                                        [&, i](std::string_view text) { logs[i] += text; });
        ASSERT_TRUE(m.ok());
        (*m)->RegisterBaselineMigrations(BaselineMigrations());
        (*m)->RegisterVersionedMigrations(VersionedMigrations());
        // Holds every instance until all have connected and registered, so that the Migrate calls
        // really compete.
        start.arrive_and_wait();
        results[i] = (*m)->Migrate(tools::Context::Background());
      });
    }
  }

  std::size_t completed = 0;
  for (int i = 0; i < kInstances; ++i) {
    // The instances that find the work already done must succeed as well.
    EXPECT_TRUE(results[i].ok()) << results[i].error().Text();
    // Counts over all logs together. The closing line "Migrations completed" doesn't match,
    // because an "s" follows "Migration" there.
    for (std::size_t at = logs[i].find("Migration Complete"); at != std::string::npos;
         at = logs[i].find("Migration Complete", at + 1)) {
      ++completed;
    }
  }
  const Rows rows = Query("SELECT rank, state FROM migrations ORDER BY rank");
  ASSERT_EQ(rows.size(), 1 + VersionedMigrations().size());
  // Ranks must run from 1 without gaps or repeats, which would not hold if two instances had
  // registered the same step.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], (std::vector<std::string>{std::to_string(i + 1), "success"}));
  }
  // Six completions across four logs; if each instance had run every step there would be 24.
  EXPECT_EQ(completed, rows.size()) << "each step ran once";
  EXPECT_EQ(SavedVersion(), "1.20.2.0");
  EXPECT_EQ(Reason(*Manager("1.20.2")), "fulfilled");
}

}  // namespace
}  // namespace file_storage::migrations
