// The metadata repository and transactions against a real, migrated PostgreSQL database.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "src/repository/db/extractor.hpp"
#include "src/repository/db/injector.hpp"
#include "src/repository/metadata_repo.hpp"
#include "tests/db/migrated_pool.hpp"
#include "tests/db/test_database.hpp"
#include "tools/db/pool.hpp"
#include "tools/db/tx.hpp"

namespace file_storage::repository {
namespace {

using namespace std::chrono_literals;
using db::UserContext;

// Runs the metadata repository, the extractor and the injector against a database made for each
// test, and checks both results and exact error texts. Calls go through the repository with a
// context; the extractor picks the executor from it, the pool for a plain context or the
// transaction that the context carries. The injector opens a transaction and hands its callback
// the context to use, so a callback must pass that one on and not the fixture's ctx_. Counts are
// read straight from the pool, beside the open transaction, which shows what has been committed at
// that moment.
class MetadataRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FS_REQUIRE_POSTGRES();
    database_ = std::make_unique<testing::TestDatabase>();
    pool_ = testing::MigratedPool(database_->dsn(), 4);
    ASSERT_TRUE(pool_);
    // The extractor and the injector get the same pool, so a transaction opened by one is visible
    // to the statements that the repository sends through the other.
    extractor_ = db::NewDBExtractor(pool_);
    injector_ = db::NewDBInjector(pool_);
    repo_ = NewObjectsMetadataRepo(*extractor_);
  }

  // Returns the record as it was sent, not as it was read back, so a test can compare it with what
  // the database gives. A failed save marks the test as failed but does not stop it.
  BucketMetadata SaveBucket(const std::string& name, bool created_by_user = false) {
    BucketMetadata b = NewBucketMeta(name, created_by_user);
    auto saved = repo_->SaveNewBucketMeta(ctx_, b);
    EXPECT_TRUE(saved.ok()) << saved.error().Text();
    return b;
  }

  // The name serves as both the file's name and the last piece of its path: bucket "b" and name
  // "n" give "b/n". Temporary files get 5 as their last argument, others 0.
  FileMetadata SaveFile(const std::string& bucket, const std::string& name,
                        bool temporary = false) {
    FileMetadata f = NewFileMetadata(name, bucket, name, false, temporary, temporary ? 5 : 0);
    auto saved = repo_->SaveNewFileMeta(ctx_, f);
    EXPECT_TRUE(saved.ok()) << saved.error().Text();
    return f;
  }

  // Counted on a connection of its own: sees only committed rows.
  int Count(const std::string& table) {
    auto r = pool_->Exec(tools::Context::Background(), "SELECT count(*) FROM " + table);
    EXPECT_TRUE(r.ok());
    // A failed query gives -1, which no real count equals, so the caller's comparison fails too.
    return r.ok() ? std::stoi(std::string((*r)[0][0].Text())) : -1;
  }

  // Collects the names through the repository's own iteration. They are sorted here so that no
  // test depends on the order in which rows arrive.
  std::vector<std::string> FileNames(const std::string& bucket) {
    std::vector<std::string> names;
    auto done = repo_->IterateFiles(ctx_, bucket, [&](const FileMetadata& f) {
      names.push_back(f.Name);
      return tools::Ok();
    });
    EXPECT_TRUE(done.ok()) << done.error().Text();
    std::sort(names.begin(), names.end());
    return names;
  }

  // Carries no transaction. Inside a transaction callback it is refused; see the test of the outer
  // context.
  UserContext ctx_{tools::Context::Background()};
  // The order of these members matters: they are destroyed in reverse, so the repository goes
  // before the extractor it was built from, and the pool before the database it connects to.
  std::unique_ptr<testing::TestDatabase> database_;
  std::shared_ptr<tools::db::DB> pool_;
  std::unique_ptr<db::Extractor> extractor_;
  std::unique_ptr<db::Injector> injector_;
  std::unique_ptr<MetadataRepo> repo_;
};

TEST_F(MetadataRepoTest, BucketsAreSavedFoundAndDeletedWithTheirFiles) {
  auto missing = repo_->GetBucketMeta(ctx_, "b");
  ASSERT_TRUE(missing.ok());
  // A missing row is a successful answer with found unset, not an error. Callers have to check
  // both.
  EXPECT_FALSE(missing->found);

  const BucketMetadata saved = SaveBucket("b", true);
  auto found = repo_->GetBucketMeta(ctx_, "b");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->found);
  EXPECT_EQ(found->value, saved);

  // Saving a bucket is a plain insert: a second save of the same name fails, while saving a file
  // again overwrites its row.
  auto duplicate = repo_->SaveNewBucketMeta(ctx_, saved);
  ASSERT_FALSE(duplicate.ok());
  EXPECT_TRUE(duplicate.error().Text().starts_with(
      "repository metadataRepo SaveNewBucketMeta Create failed: duplicate key value"))
      << duplicate.error().Text();

  SaveFile("b", "f1");
  SaveFile("b", "f2");
  ASSERT_TRUE(repo_->DeleteBucketMeta(ctx_, "b").ok());
  EXPECT_FALSE(repo_->GetBucketMeta(ctx_, "b")->found);
  EXPECT_EQ(Count("file_metadata"), 0);
  EXPECT_TRUE(repo_->DeleteBucketMeta(ctx_, "b").ok()) << "deleting nothing is no error";
}

TEST_F(MetadataRepoTest, FileRecordRoundTripsAndSaveOverwritesEveryColumn) {
  SaveBucket("b");
  SaveBucket("other");
  // The path is built from the bucket, the third argument and the extension of the name: "b", "id"
  // and "report.pdf" give "b/id.pdf", the key looked up below.
  FileMetadata f = NewFileMetadata("report.pdf", "b", "id", false, true, 3600);
  f.NumUsages = 3;
  ASSERT_TRUE(repo_->SaveNewFileMeta(ctx_, f).ok());
  auto found = repo_->GetFileMetaByRelativePath(ctx_, "b/id.pdf");
  ASSERT_TRUE(found.ok() && found->found);
  EXPECT_EQ(found->value, f);

  // Zero values are written too.
  FileMetadata changed = f;
  // One second after the zero Timestamp, so it surely differs from the date the record was made
  // with.
  changed.CreateDate = Timestamp{} + 1'000'000us;
  changed.Name = "renamed";
  changed.OriginalName = "";
  // Only the column changes. RelativePath stays "b/id.pdf", so the row is still found under its
  // old path although it now belongs to another bucket.
  changed.BucketName = "other";
  changed.IsDirectory = true;
  changed.Temporary = false;
  changed.TimeToLiveNs = 0;
  changed.NumUsages = 0;
  ASSERT_TRUE(repo_->SaveNewFileMeta(ctx_, changed).ok());
  found = repo_->GetFileMetaByRelativePath(ctx_, "b/id.pdf");
  ASSERT_TRUE(found.ok() && found->found);
  EXPECT_EQ(found->value, changed);
  // One row after two saves: the second replaced the row with the same relative path instead of
  // adding one.
  EXPECT_EQ(Count("file_metadata"), 1);

  FileMetadata orphan = NewFileMetadata("x", "missing-bucket", "x", false, false, 0);
  auto rejected = repo_->SaveNewFileMeta(ctx_, orphan);
  ASSERT_FALSE(rejected.ok());
  EXPECT_TRUE(rejected.error().Text().starts_with(
      "repository metadataRepo SaveNewFileMeta Save failed: insert or update on table "
      "\"file_metadata\" violates foreign key constraint \"fk_bucket_name\""))
      << rejected.error().Text();
}

TEST_F(MetadataRepoTest, AddingARecordIfMissingLeavesAnExistingOneAsItWas) {
  SaveBucket("b");
  FileMetadata recorded = NewFileMetadata("report.pdf", "b", "id", false, true, 3600);
  recorded.NumUsages = 2;
  ASSERT_TRUE(repo_->SaveNewFileMeta(ctx_, recorded).ok());

  FileMetadata made_up = NewFileMetadata("unknown", "b", "id", false, false, 0);
  // The path is set by hand to force the clash. The name "unknown" has no extension, so the built
  // path would lack the ".pdf" of the recorded one and both rows would be stored.
  made_up.RelativePath = recorded.RelativePath;
  ASSERT_TRUE(repo_->AddFileMetaIfMissing(ctx_, made_up).ok());
  auto found = repo_->GetFileMetaByRelativePath(ctx_, recorded.RelativePath);
  ASSERT_TRUE(found.ok() && found->found);
  // Name, lifetime and usage count differ between the two records, so equality here proves that no
  // column was touched.
  EXPECT_EQ(found->value, recorded);

  const FileMetadata missing = NewFileMetadata("unknown", "b", "other", false, false, 0);
  ASSERT_TRUE(repo_->AddFileMetaIfMissing(ctx_, missing).ok());
  found = repo_->GetFileMetaByRelativePath(ctx_, missing.RelativePath);
  ASSERT_TRUE(found.ok() && found->found);
  EXPECT_EQ(found->value, missing);
  EXPECT_EQ(Count("file_metadata"), 2);

  // Only an existing path is passed over in silence. Other constraint failures, such as a bucket
  // that does not exist, are still reported.
  auto rejected = repo_->AddFileMetaIfMissing(
      ctx_, NewFileMetadata("x", "missing-bucket", "x", false, false, 0));
  ASSERT_FALSE(rejected.ok());
  EXPECT_TRUE(rejected.error().Text().starts_with(
      "repository metadataRepo AddFileMetaIfMissing Save failed: insert or update on table "
      "\"file_metadata\" violates foreign key constraint \"fk_bucket_name\""))
      << rejected.error().Text();
}

TEST_F(MetadataRepoTest, LookupUsesTheFirstTwoPiecesOfThePath) {
  SaveBucket("b");
  const FileMetadata f = SaveFile("b", "n");
  // Written with SQL because the repository helpers put a bucket in front of the name. The "/x"
  // cases need a row whose whole path is the single piece "x".
  ASSERT_TRUE(pool_
                  ->Exec(tools::Context::Background(),
                         "INSERT INTO file_metadata (relative_path, name) VALUES ('x', 'x')")
                  .ok());
  // The path is cut at each slash and only the first two pieces count: "b/n/more/pieces" looks for
  // "b/n". An empty first piece drops out, so "/x/y" looks for "x". In "b//n" the second piece is
  // the empty one, so "n" is never reached.
  struct Case {
    const char* path;
    const char* want;  // null: not found
  } cases[] = {
      {"b/n", "b/n"},    {"b/n/more/pieces", "b/n"},
      {"b//n", nullptr}, {"b/n/", "b/n"},
      {"/x", "x"},       {"/x/y", "x"},
      {"b", nullptr},    {"", nullptr},
      {"b/zz", nullptr},
  };
  for (const Case& c : cases) {
    auto r = repo_->GetFileMetaByRelativePath(ctx_, c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Text();
    EXPECT_EQ(r->found, c.want != nullptr) << c.path;
    if (c.want != nullptr && r->found) {
      EXPECT_EQ(r->value.RelativePath, c.want) << c.path;
    }
  }

  // A path of one piece never reaches the database, so it cannot fail even when it is closed.
  pool_->Close();
  auto one_piece = repo_->GetFileMetaByRelativePath(ctx_, "b");
  ASSERT_TRUE(one_piece.ok());
  EXPECT_FALSE(one_piece->found);
  auto two_pieces = repo_->GetFileMetaByRelativePath(ctx_, "b/n");
  ASSERT_FALSE(two_pieces.ok());
  EXPECT_TRUE(two_pieces.error().Text().starts_with(
      "repository metadataRepo GetFileMetaByRelativePath First failed: "));
}

// Follows the choice as files are added: fewest files first, then the smaller name, with buckets
// created by users left out.
TEST_F(MetadataRepoTest, MinLenSystemBucketCountsFilesAndBreaksTiesByName) {
  auto none = repo_->GetMinLenSystemBucket(ctx_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->found);

  SaveBucket("user-bucket", true);
  SaveBucket("c");
  SaveBucket("b");
  SaveFile("c", "1");
  // "user-bucket" has no files either but does not take part. Among the others "b" has 0 files and
  // "c" has 1.
  auto min = repo_->GetMinLenSystemBucket(ctx_);
  ASSERT_TRUE(min.ok() && min->found);
  EXPECT_EQ(min->value.Name, "b");
  EXPECT_EQ(min->value.Len, 0);
  EXPECT_FALSE(min->value.CreatedByUser);

  SaveFile("b", "1");
  // Temporary files count as well: "b" now has 2 files against 1 in "c", so the choice moves to
  // "c".
  SaveFile("b", "2", true);
  min = repo_->GetMinLenSystemBucket(ctx_);
  ASSERT_TRUE(min.ok() && min->found);
  EXPECT_EQ(min->value.Name, "c");
  EXPECT_EQ(min->value.Len, 1);

  SaveFile("c", "2");
  min = repo_->GetMinLenSystemBucket(ctx_);
  ASSERT_TRUE(min.ok() && min->found);
  EXPECT_EQ(min->value.Name, "b") << "equal len: the name that sorts first";
  EXPECT_EQ(min->value.Len, 2);
}

TEST_F(MetadataRepoTest, GetExistingRelativePathsAnswersForAWholeBatchAtOnce) {
  SaveBucket("b");
  SaveFile("b", "one");
  // Quotes, commas and braces all have a meaning in a PostgreSQL array literal. The path must come
  // back as one unchanged element.
  SaveFile("b", "it's \"quoted\", {braced}");
  // Paths are compared whole here: "b/one/deeper" is not cut to "b/one" as in the single lookup,
  // and "b" names a bucket, not a file. Two of the five remain.
  std::vector<std::string> asked = {"b/one", "b/missing", "b/it's \"quoted\", {braced}", "b",
                                    "b/one/deeper"};
  auto existing = repo_->GetExistingRelativePaths(ctx_, asked);
  ASSERT_TRUE(existing.ok()) << existing.error().Text();
  std::sort(existing->begin(), existing->end());
  EXPECT_EQ(*existing, (std::vector<std::string>{"b/it's \"quoted\", {braced}", "b/one"}));

  // An empty batch is valid and gives an empty answer, so callers need no check of their own.
  auto none = repo_->GetExistingRelativePaths(ctx_, {});
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST_F(MetadataRepoTest, DeleteFileMetaReturnsWhatItDeleted) {
  SaveBucket("b");
  const FileMetadata f = SaveFile("b", "n");
  auto nothing = repo_->DeleteFileMeta(ctx_, "b/missing");
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());

  // The deleted rows come back complete, so the caller can still learn what a record held once it
  // is gone. If nothing matched, the list is empty and the call succeeds.
  auto deleted = repo_->DeleteFileMeta(ctx_, "b/n");
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ(deleted->front(), f);
  EXPECT_EQ(Count("file_metadata"), 0);
}

TEST_F(MetadataRepoTest, IterationsVisitEveryRowAndStopAtTheFirstFailure) {
  SaveBucket("a");
  SaveBucket("b");
  SaveFile("a", "1");
  SaveFile("a", "2", true);
  SaveFile("b", "3", true);

  std::vector<std::string> buckets;
  ASSERT_TRUE(repo_
                  ->IterateBuckets(ctx_,
                                   [&](const BucketMetadata& b) {
                                     buckets.push_back(b.Name);
                                     return tools::Ok();
                                   })
                  .ok());
  std::sort(buckets.begin(), buckets.end());
  EXPECT_EQ(buckets, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(FileNames("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(FileNames("none").empty());

  int calls = 0;
  // Bucket "a" holds two files, so a single call proves that the first failure ended the
  // iteration. The callback's own text stays at the end of the returned error.
  auto failed = repo_->IterateFiles(ctx_, "a", [&](const FileMetadata&) {
    ++calls;
    return tools::Status(tools::Error("boom"));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "repository metadataRepo IterateFiles callback failed: boom");
  EXPECT_EQ(calls, 1);

  failed = repo_->IterateBuckets(
      ctx_, [](const BucketMetadata&) { return tools::Status(tools::Error("stop")); });
  EXPECT_EQ(failed.error().Text(), "repository metadataRepo IterateBuckets callback failed: stop");

  // With the pool closed the query itself fails, which must be told apart from a failing callback:
  // "Query failed" instead of "callback failed".
  pool_->Close();
  failed = repo_->IterateTmpFilesForUpdate(ctx_, [](const FileMetadata&) { return tools::Ok(); });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Text().starts_with(
      "repository metadataRepo IterateTmpFilesForUpdate Query failed: "))
      << failed.error().Text();
}

TEST_F(MetadataRepoTest, CallbacksMayWriteWhileAnIterationRuns) {
  SaveBucket("b");
  SaveFile("b", "1", true);
  SaveFile("b", "2", true);
  SaveFile("b", "3");

  // Outside a transaction: each callback rewrites the row it was given.
  ASSERT_TRUE(repo_
                  ->IterateFiles(ctx_, "b",
                                 [&](const FileMetadata& f) {
                                   FileMetadata changed = f;
                                   changed.NumUsages = 7;
                                   // The save needs an executor while the iteration is still going
                                   // on, so the iteration must not block statements sent from its
                                   // callback.
                                   return repo_->SaveNewFileMeta(ctx_, changed);
                                 })
                  .ok());
  auto seven = pool_->Exec(tools::Context::Background(),
                           "SELECT count(*) FROM file_metadata WHERE num_usages = 7");
  EXPECT_EQ((*seven)[0][0].Text(), "3");

  // Inside a transaction: the temporary rows, locked by the query, are deleted one by one in
  // the caller's transaction without waiting for the query's own locks.
  auto done = injector_->Transaction(ctx_, [&](const UserContext& tx) {
    return repo_->IterateTmpFilesForUpdate(tx, [&](const FileMetadata& f) {
      // Uses tx, the context of the transaction that holds the row locks. A delete on another
      // connection would wait for those locks, while they would wait for this callback to end.
      auto deleted = repo_->DeleteFileMeta(tx, f.RelativePath);
      return deleted.ok() ? tools::Ok() : tools::Status(deleted.error());
    });
  });
  ASSERT_TRUE(done.ok()) << done.error().Text();
  // Only "3" was saved as a permanent file, so the iteration over temporary rows never offered it
  // for deletion.
  EXPECT_EQ(FileNames("b"), (std::vector<std::string>{"3"}));
}

TEST_F(MetadataRepoTest, NestedTransactionJoinsAndRollsBackEverything) {
  auto failed = injector_->Transaction(ctx_, [&](const UserContext& outer) -> tools::Status {
    if (auto s = repo_->SaveNewBucketMeta(outer, NewBucketMeta("outer", false)); !s.ok()) {
      return s;
    }
    auto inner = injector_->Transaction(outer, [&](const UserContext& in) -> tools::Status {
      // The same executor for both contexts means that the inner call joined the open transaction
      // and did not take a second connection.
      EXPECT_EQ(extractor_->ExtractDB(in), extractor_->ExtractDB(outer));
      EXPECT_TRUE(repo_->GetBucketMeta(in, "outer")->found) << "inner call sees outer writes";
      if (auto s = repo_->SaveNewBucketMeta(in, NewBucketMeta("inner", false)); !s.ok()) {
        return s;
      }
      return tools::Error("inner failed");
    });
    // Read on another connection while the outer transaction is still open. Both buckets have been
    // written by now, so any commit by the inner call would show as a count above 0.
    EXPECT_EQ(Count("bucket_metadata"), 0) << "the inner call committed on its own";
    // Handing the inner failure on makes the outer transaction roll back, which removes "outer" as
    // well as "inner".
    return inner;
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "inner failed");
  EXPECT_EQ(Count("bucket_metadata"), 0);

  auto committed = injector_->Transaction(ctx_, [&](const UserContext& outer) {
    return injector_->Transaction(outer, [&](const UserContext& in) {
      return repo_->SaveNewBucketMeta(in, NewBucketMeta("kept", false));
    });
  });
  ASSERT_TRUE(committed.ok()) << committed.error().Text();
  EXPECT_EQ(Count("bucket_metadata"), 1);
  // Every connection has gone back to the pool, after the rollback as well as after the commit.
  EXPECT_EQ(pool_->Stats().in_use, 0);
}

TEST_F(MetadataRepoTest, TransactionRollsBackOnExceptionAndOnCommitFailure) {
  // The exception reaches the caller unchanged, but only after the transaction was rolled back and
  // its connection returned, as the two checks below show.
  EXPECT_THROW((void)injector_->Transaction(ctx_,
                                            [&](const UserContext& tx) -> tools::Status {
                                              (void)repo_->SaveNewBucketMeta(
                                                  tx, NewBucketMeta("thrown", false));
                                              throw std::runtime_error("fault");
                                            }),
               std::runtime_error);
  EXPECT_EQ(Count("bucket_metadata"), 0);
  EXPECT_EQ(pool_->Stats().in_use, 0);

  // A deferred constraint fails only at commit.
  ASSERT_TRUE(pool_
                  ->Exec(tools::Context::Background(),
                         "CREATE TABLE parent (id int PRIMARY KEY); CREATE TABLE child (id int "
                         "REFERENCES parent DEFERRABLE INITIALLY DEFERRED)")
                  .ok());
  auto failed = injector_->Transaction(ctx_, [&](const UserContext& tx) -> tools::Status {
    if (auto s = repo_->SaveNewBucketMeta(tx, NewBucketMeta("lost", false)); !s.ok()) {
      return s;
    }
    // No parent with id 1 exists, yet the insert succeeds because the check is deferred. The
    // callback therefore returns Ok, and the failure appears only when the injector commits,
    // taking the bucket "lost" with it.
    auto r = extractor_->ExtractDB(tx)->Exec(tx, "INSERT INTO child VALUES ($1)", {1});
    return r.ok() ? tools::Ok() : tools::Status(r.error());
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(
      failed.error().Text().starts_with("tools db Commit failed: insert or update on "
                                        "table \"child\" violates foreign key"))
      << failed.error().Text();
  EXPECT_EQ(Count("bucket_metadata"), 0);

  // A transaction that cannot begin fails at once: its callback never runs.
  auto cancelled = tools::WithCancel(tools::Context::Background());
  // Cancelled before the call, so already the wait for a connection fails and no transaction is
  // begun.
  cancelled.cancel();
  bool called = false;
  failed = injector_->Transaction(cancelled.ctx, [&](const UserContext&) {
    called = true;
    return tools::Ok();
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(called);
  EXPECT_EQ(failed.error().Text(),
            "tools db Begin failed: tools db Acquire wait failed: context canceled");
}

TEST_F(MetadataRepoTest, CallbackStatementsSeeTheTransactionAndOthersDoNot) {
  // Optional, so that a read which never ran is not mistaken for one that answered false.
  std::optional<bool> seen_inside, seen_elsewhere;
  auto done = injector_->Transaction(ctx_, [&](const UserContext& tx) -> tools::Status {
    if (auto s = repo_->SaveNewBucketMeta(tx, NewBucketMeta("pending", false)); !s.ok()) {
      return s;
    }
    seen_inside = repo_->GetBucketMeta(tx, "pending")->found;
    // Another task, on a connection of its own, sees nothing before the commit.
    std::jthread([&] {
      // A thread is needed because a context without the transaction is refused on the callback's
      // own thread. Joining it before the callback returns keeps this read ahead of the commit.
      seen_elsewhere = repo_->GetBucketMeta(tools::Context::Background(), "pending")->found;
    }).join();
    return tools::Ok();
  });
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(seen_inside, true);
  EXPECT_EQ(seen_elsewhere, false);
  EXPECT_TRUE(repo_->GetBucketMeta(ctx_, "pending")->found);
}

TEST_F(MetadataRepoTest, OuterContextInsideTheCallbackIsRefused) {
  // Compared as the end of the error, because each repository method puts its own prefix in front.
  const std::string outside =
      "repository db statement outside the open transaction: inside a transaction use the "
      "context its callback was given";
  SaveBucket("b");
  SaveFile("b", "n");
  // Each use of the context the callback closed over, instead of the one it was handed.
  const std::vector<std::pair<std::string, std::function<tools::Status()>>> cases = {
      {"statement", [&] { return repo_->SaveNewBucketMeta(ctx_, NewBucketMeta("x", false)); }},
      {"lookup",
       [&] {
         auto r = repo_->GetBucketMeta(ctx_, "b");
         return r.ok() ? tools::Ok() : tools::Status(r.error());
       }},
      {"iteration",
       [&] {
         return repo_->IterateFiles(ctx_, "b", [](const FileMetadata&) { return tools::Ok(); });
       }},
      {"transaction",
       [&] {
         return injector_->Transaction(ctx_, [](const UserContext&) { return tools::Ok(); });
       }},
  };
  for (const auto& [name, use_outer] : cases) {
    // Still empty if the callback never got as far as the outer call, which is checked before the
    // status itself.
    std::optional<tools::Status> refused;
    auto done = injector_->Transaction(ctx_, [&](const UserContext& tx) -> tools::Status {
      // A proper write comes first, so that the rollback has something to undo: it is looked up by
      // this name afterwards.
      if (auto s = repo_->SaveNewBucketMeta(tx, NewBucketMeta("in-" + name, false)); !s.ok()) {
        return s;
      }
      refused = use_outer();
      // Returning the refusal fails the transaction. The misuse thus undoes the proper write too
      // and does not leave half of the work behind.
      return *refused;
    });
    ASSERT_TRUE(refused.has_value()) << name;
    ASSERT_FALSE(refused->ok()) << name << " ran beside the transaction";
    EXPECT_TRUE(refused->error().Text().ends_with(outside))
        << name << ": " << refused->error().Text();
    ASSERT_FALSE(done.ok()) << name;
    EXPECT_FALSE(repo_->GetBucketMeta(ctx_, "in-" + name)->found) << name << " was not rolled back";
  }
  EXPECT_FALSE(repo_->GetBucketMeta(ctx_, "x")->found);
  // Once the transaction is over the same context works again.
  EXPECT_TRUE(repo_->SaveNewBucketMeta(ctx_, NewBucketMeta("after", false)).ok());
  EXPECT_EQ(pool_->Stats().in_use, 0);
}

TEST_F(MetadataRepoTest, WithTXAndExtractorShareTheTransaction) {
  auto begun = pool_->Begin(ctx_);
  ASSERT_TRUE(begun.ok()) << begun.error().Text();
  const std::shared_ptr<tools::db::Tx> tx = *begun;
  // Makes a new context on top of ctx_ and leaves ctx_ as it was: the checks below still get the
  // pool from ctx_ and find exactly one parent above the new context.
  const UserContext with = db::Injector::WithTX(ctx_, tx);
  EXPECT_EQ(extractor_->ExtractDB(with), std::shared_ptr<tools::db::Executor>(tx));
  EXPECT_EQ(extractor_->ExtractDB(ctx_), std::shared_ptr<tools::db::Executor>(pool_));
  ASSERT_NE(with.Parent(), nullptr);
  EXPECT_EQ(with.Parent()->Parent(), nullptr);
  ASSERT_TRUE(repo_->SaveNewBucketMeta(with, NewBucketMeta("in-tx", false)).ok());
  // The injector joins a transaction it did not open and leaves it to its owner.
  ASSERT_TRUE(injector_->Transaction(with, [](const UserContext&) { return tools::Ok(); }).ok());
  // Still 0 after the injector returned successfully: it did not commit a transaction that
  // somebody else began.
  EXPECT_EQ(Count("bucket_metadata"), 0);
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(Count("bucket_metadata"), 1);
}

TEST_F(MetadataRepoTest, HostileTextIsStoredAndFoundAsData) {
  // Quotes, backslashes, a placeholder and SQL text would break a statement put together from
  // strings. "a_c" stands beside "abc" because, read as a LIKE pattern, it would match both. No
  // name holds a slash, so each path below has exactly two pieces.
  const std::vector<std::string> names = {
      "it's",    "back\\slash", "'; drop table file_metadata; --", "100%", "a_c", "abc", "\"q\"",
      "ünïcödé", "$1",
  };
  for (const std::string& name : names) {
    SaveBucket(name);
    SaveFile(name, name + "-file");
  }
  for (const std::string& name : names) {
    auto b = repo_->GetBucketMeta(ctx_, name);
    ASSERT_TRUE(b.ok() && b->found) << name;
    EXPECT_EQ(b->value.Name, name);
    auto f = repo_->GetFileMetaByRelativePath(ctx_, name + "/" + name + "-file");
    ASSERT_TRUE(f.ok()) << name << ": " << f.error().Text();
    ASSERT_TRUE(f->found) << name;
    EXPECT_EQ(f->value.BucketName, name);
    EXPECT_EQ(FileNames(name), (std::vector<std::string>{name + "-file"}));
  }
  // Wildcards match only themselves.
  EXPECT_FALSE(repo_->GetBucketMeta(ctx_, "a%")->found);
  // As a pattern "_bc" would match "abc", just as "a%" would match "a_c" and "abc".
  EXPECT_FALSE(repo_->GetBucketMeta(ctx_, "_bc")->found);
  EXPECT_EQ(Count("bucket_metadata"), static_cast<int>(names.size()));

  // The byte c3 opens a two-byte UTF-8 character and needs a second byte from 80 to bf. Here 28,
  // an opening parenthesis, follows, so the server rejects the text.
  const std::string malformed = "bad\xc3\x28name";
  auto rejected = repo_->SaveNewBucketMeta(ctx_, NewBucketMeta(malformed, false));
  ASSERT_FALSE(rejected.ok());
  EXPECT_NE(rejected.error().Text().find("invalid byte sequence for encoding \"UTF8\""),
            std::string::npos)
      << rejected.error().Text();
  // A lookup with malformed text is an error as well, not a path that was merely not found.
  auto lookup = repo_->GetFileMetaByRelativePath(ctx_, malformed + "/x");
  ASSERT_FALSE(lookup.ok());
  EXPECT_TRUE(lookup.error().Text().starts_with(
      "repository metadataRepo GetFileMetaByRelativePath First failed: invalid byte sequence"));
  // The length is given because a string made from the literal alone would end at the NUL and hold
  // just "a".
  auto nul = repo_->GetBucketMeta(ctx_, std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_NE(nul.error().Text().find("contains a NUL byte"), std::string::npos);
}

TEST_F(MetadataRepoTest, ServiceFlagsAreSetTestedAndCleared) {
  auto exists = repo_->ExistsServiceMetadata(ctx_, kServiceMetadataS3);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  ASSERT_TRUE(repo_->AddServiceMetadata(ctx_, kServiceMetadataS3).ok());
  EXPECT_TRUE(*repo_->ExistsServiceMetadata(ctx_, kServiceMetadataS3));
  auto again = repo_->AddServiceMetadata(ctx_, kServiceMetadataS3);
  ASSERT_FALSE(again.ok());
  // This error begins with the database's own text, without the repository prefix that the bucket
  // and file methods put in front.
  EXPECT_TRUE(again.error().Text().starts_with("duplicate key value")) << again.error().Text();
  ASSERT_TRUE(repo_->DeleteServiceMetadata(ctx_, kServiceMetadataS3).ok());
  EXPECT_FALSE(*repo_->ExistsServiceMetadata(ctx_, kServiceMetadataS3));
}

// Two transactions each read the usage count, add one and save the whole row. The lock makes the
// second read wait for the first commit, so the count goes from 0 to 1 to 2. Without it both could
// read 0 and both write 1.
TEST_F(MetadataRepoTest, RowLockForUpdateHoldsUntilTheTransactionEnds) {
  SaveBucket("b");
  SaveFile("b", "n");
  std::atomic<bool> second_done{false};
  // Lives outside the callback because the thread can finish only after the commit frees the row.
  // Joining it inside the callback would leave each side waiting for the other.
  std::optional<std::jthread> other;
  auto done = injector_->Transaction(ctx_, [&](const UserContext& tx) -> tools::Status {
    auto locked = repo_->GetFileMetaByRelativePathForUpdate(tx, "b/n");
    EXPECT_TRUE(locked.ok() && locked->found);
    other.emplace([&] {
      // Bounds the wait for the row, so that a lock which is never released fails the test instead
      // of hanging it.
      auto timed = tools::WithTimeout(tools::Context::Background(), 5s);
      auto r = injector_->Transaction(timed.ctx, [&](const UserContext& tx2) {
        auto again = repo_->GetFileMetaByRelativePathForUpdate(tx2, "b/n");
        if (!again.ok()) {
          return tools::Status(again.error());
        }
        FileMetadata f = again->value;
        ++f.NumUsages;
        return repo_->SaveNewFileMeta(tx2, f);
      });
      EXPECT_TRUE(r.ok()) << r.error().Text();
      second_done = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(second_done) << "the row lock did not hold";
    FileMetadata f = locked->value;
    ++f.NumUsages;
    return repo_->SaveNewFileMeta(tx, f);
  });
  ASSERT_TRUE(done.ok()) << done.error().Text();
  // Destroying the jthread joins it. This has to come before the flag and the final count are
  // read, since the second transaction may still be running.
  other.reset();
  EXPECT_TRUE(second_done);
  auto f = repo_->GetFileMetaByRelativePath(ctx_, "b/n");
  EXPECT_EQ(f->value.NumUsages, 2) << "an increment was lost";
}

}  // namespace
}  // namespace file_storage::repository
