// The per-bucket file counts that the triggers keep, checked against the real count of file rows
// (the view) through every way a row comes, goes or moves, and across connections that write at
// the same time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "src/repository/db/extractor.hpp"
#include "src/repository/metadata_repo.hpp"
#include "tests/db/migrated_pool.hpp"
#include "tests/db/test_database.hpp"
#include "tools/db/pool.hpp"

namespace file_storage::repository {
namespace {

using namespace std::chrono_literals;

// Any wait for another connection's lock fails the statement instead of hanging the test.
constexpr const char* kBoundedWait = "SET statement_timeout = '10s'";

class BucketFileCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FS_REQUIRE_POSTGRES();
    database_ = std::make_unique<testing::TestDatabase>();
    pool_ = testing::MigratedPool(database_->dsn(), 2);
    ASSERT_TRUE(pool_);
    extractor_ = db::NewDBExtractor(pool_);
    repo_ = NewObjectsMetadataRepo(*extractor_);
    Sql("INSERT INTO bucket_metadata (name, create_date, created_by_user) VALUES "
        "('a', now(), false), ('b', now(), false), ('named', now(), true)");
  }

  void TearDown() override {
    if (pool_) {
      pool_->Close();
    }
  }

  // Shared with the steps of the table below, which act on the fixture from outside.
 public:
  std::unique_ptr<pqxx::connection> Connect() {
    auto conn = std::make_unique<pqxx::connection>(database_->dsn());
    pqxx::nontransaction(*conn).exec(kBoundedWait);
    return conn;
  }

  // One statement in a transaction of its own, on a connection of its own.
  pqxx::result Sql(const std::string& sql) {
    auto conn = Connect();
    pqxx::work work(*conn);
    pqxx::result result = work.exec(sql);
    work.commit();
    return result;
  }

 protected:
  static int Backend(pqxx::connection& conn) {
    return pqxx::nontransaction(conn).exec1("SELECT pg_backend_pid()")[0].as<int>();
  }

  // Every bucket whose kept count differs from its real number of file rows, and every count
  // kept for a bucket that does not exist: "name: real/kept".
  std::vector<std::string> Mismatches() {
    std::vector<std::string> out;
    for (const auto& row :
         Sql("SELECT coalesce(v.name, c.bucket_name), v.len, c.len FROM view_bucket_metadata v "
             "FULL JOIN (SELECT bucket_name, sum(len) AS len FROM bucket_file_count GROUP BY 1) c "
             "ON c.bucket_name = v.name WHERE v.len IS DISTINCT FROM coalesce(c.len, 0)")) {
      out.push_back(row[0].as<std::string>() + ": " + row[1].as<std::string>("none") + "/" +
                    row[2].as<std::string>("none"));
    }
    return out;
  }

  // The repository's choice and the first row of the view agree.
  void ExpectSameChoiceAsTheView() {
    auto chosen = repo_->GetMinLenSystemBucket(db::UserContext(tools::Context::Background()));
    ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
    const pqxx::result view =
        Sql("SELECT name, len FROM view_bucket_metadata WHERE created_by_user = false "
            "ORDER BY len ASC, name LIMIT 1");
    ASSERT_EQ(chosen->found, !view.empty());
    if (!view.empty()) {
      EXPECT_EQ(chosen->value.Name, view[0][0].as<std::string>());
      EXPECT_EQ(chosen->value.Len, view[0][1].as<std::int64_t>());
      EXPECT_FALSE(chosen->value.CreatedByUser);
    }
  }

  int CountRows(const std::string& bucket) {
    return Sql("SELECT count(*) FROM bucket_file_count WHERE bucket_name = '" + bucket + "'")[0][0]
        .as<int>();
  }

  std::unique_ptr<testing::TestDatabase> database_;
  std::shared_ptr<tools::db::DB> pool_;
  std::unique_ptr<db::Extractor> extractor_;
  std::unique_ptr<MetadataRepo> repo_;
};

std::string Insert(const std::string& bucket, const std::string& name) {
  return "INSERT INTO file_metadata (relative_path, bucket_name) VALUES ('" + bucket + "/" + name +
         "', '" + bucket + "')";
}

TEST_F(BucketFileCountTest, CountsStayExactThroughEveryChangeOfTheFileRows) {
  struct Step {
    std::string name;
    std::function<void(BucketFileCountTest&)> run;
  };
  const auto sql = [](std::string text) { return [text](BucketFileCountTest& t) { t.Sql(text); }; };
  const std::vector<Step> steps = {
      {"several rows into two buckets in one statement",
       sql("INSERT INTO file_metadata (relative_path, bucket_name) SELECT "
           "CASE WHEN i % 3 = 0 THEN 'a/' ELSE 'b/' END || i, "
           "CASE WHEN i % 3 = 0 THEN 'a' ELSE 'b' END FROM generate_series(1, 30) i")},
      {"one row into a named bucket", sql(Insert("named", "n1"))},
      {"an upsert that inserts",
       sql("INSERT INTO file_metadata (relative_path, bucket_name) VALUES ('a/new', 'a') "
           "ON CONFLICT (relative_path) DO UPDATE SET bucket_name = excluded.bucket_name")},
      {"an upsert that moves the existing row",
       sql("INSERT INTO file_metadata (relative_path, bucket_name) VALUES ('b/1', 'a') "
           "ON CONFLICT (relative_path) DO UPDATE SET bucket_name = excluded.bucket_name")},
      {"rows moved between buckets both ways",
       sql("UPDATE file_metadata SET bucket_name = CASE bucket_name WHEN 'a' THEN 'b' ELSE 'a' END "
           "WHERE relative_path IN ('a/3', 'a/6', 'b/2')")},
      {"columns other than the bucket", sql("UPDATE file_metadata SET num_usages = 7")},
      {"a row's bucket set to null",
       sql("UPDATE file_metadata SET bucket_name = NULL WHERE relative_path = 'b/4'")},
      {"a row without bucket given one",
       sql("UPDATE file_metadata SET bucket_name = 'b' WHERE relative_path = 'b/4'")},
      {"rows deleted", sql("DELETE FROM file_metadata WHERE relative_path LIKE 'b/1%'")},
      {"a rolled back transaction",
       [](BucketFileCountTest& t) {
         auto conn = t.Connect();
         pqxx::work work(*conn);
         work.exec(Insert("a", "never"));
         work.exec("DELETE FROM file_metadata WHERE relative_path = 'b/5'");
         work.abort();
       }},
      {"a bucket deleted with its rows", sql("DELETE FROM bucket_metadata WHERE name = 'b'")},
      {"the deleted bucket made again and filled",
       [](BucketFileCountTest& t) {
         t.Sql(
             "INSERT INTO bucket_metadata (name, create_date, created_by_user) VALUES "
             "('b', now(), false)");
         t.Sql(Insert("b", "again"));
       }},
      {"every row truncated", sql("TRUNCATE file_metadata")},
      {"rows after the truncation", sql(Insert("a", "after"))},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run(*this);
    EXPECT_EQ(Mismatches(), std::vector<std::string>{});
    ExpectSameChoiceAsTheView();
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM file_metadata")[0][0].as<int>(), 1)
      << "the steps did not run as meant";
}

TEST_F(BucketFileCountTest, AnOpenTransactionDoesNotHoldUpUploadsIntoTheSameBucket) {
  Sql(Insert("a", "before"));

  // The open transaction holds the bucket's only count row until it ends.
  auto holder = Connect();
  pqxx::work open(*holder);
  open.exec(Insert("a", "held"));

  // A statement that waited for the holder would run into the statement time-out.
  auto other = Connect();
  pqxx::nontransaction(*other).exec(Insert("a", "first"));
  pqxx::nontransaction(*other).exec(Insert("a", "second"));
  pqxx::nontransaction(*other).exec("DELETE FROM file_metadata WHERE relative_path = 'a/first'");
  EXPECT_EQ(Mismatches(), std::vector<std::string>{}) << "the committed rows are counted";

  open.commit();
  EXPECT_EQ(Mismatches(), std::vector<std::string>{});
  EXPECT_EQ(Sql("SELECT sum(len) FROM bucket_file_count WHERE bucket_name = 'a'")[0][0].as<int>(),
            3);
}

TEST_F(BucketFileCountTest, ConcurrentWritersGetRowsOfTheirOwnThatLaterChangesFoldTogether) {
  // Changes one after another share one row, however many connections stay open.
  std::vector<std::unique_ptr<pqxx::connection>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(Connect());
    pqxx::nontransaction(*idle.back()).exec(Insert("a", std::to_string(i)));
  }
  EXPECT_EQ(CountRows("a"), 1);

  // Three transactions open at once need a row each: the first takes the free one.
  std::vector<std::unique_ptr<pqxx::connection>> conns;
  std::vector<std::unique_ptr<pqxx::work>> open;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(Connect());
    open.push_back(std::make_unique<pqxx::work>(*conns.back()));
    open.back()->exec(Insert("a", "open-" + std::to_string(i)));
  }
  for (auto& work : open)
    work->commit();
  EXPECT_EQ(CountRows("a"), 3);

  // Later changes fold the rows together again, while the counts stay exact.
  for (int i = 0; i < 16; ++i)
    Sql(Insert("a", "later-" + std::to_string(i)));
  EXPECT_EQ(CountRows("a"), 1);
  EXPECT_EQ(Mismatches(), std::vector<std::string>{});
}

TEST_F(BucketFileCountTest, FileRemovedWhileItsBucketIsBeingDeletedNeitherWaitsNorLeavesACount) {
  Sql(Insert("a", "locked"));
  Sql(Insert("a", "removed"));

  // The bucket's deletion stops at a file row another transaction has locked...
  auto locker = Connect();
  pqxx::work lock(*locker);
  lock.exec("SELECT * FROM file_metadata WHERE relative_path = 'a/locked' FOR UPDATE");
  auto deleter = Connect();
  const int deleter_pid = Backend(*deleter);
  auto deletion = std::async(std::launch::async, [&] {
    pqxx::work work(*deleter);
    work.exec("DELETE FROM bucket_metadata WHERE name = 'a'");
    work.commit();
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = " +
             std::to_string(deleter_pid))[0][0]
             .as<int>() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the deletion never waited";
    std::this_thread::sleep_for(10ms);
  }

  // ...while a new connection removes another file of that bucket: it must not wait for the
  // deletion (which waits for it in turn).
  Sql("DELETE FROM file_metadata WHERE relative_path = 'a/removed'");

  lock.commit();
  deletion.get();
  EXPECT_EQ(CountRows("a"), 0);
  EXPECT_EQ(Mismatches(), std::vector<std::string>{});
}

}  // namespace
}  // namespace file_storage::repository
