/*
 * Runs the job that reconciles the storage root with the metadata tables, against a real directory
 * tree and a real database, and checks the tables and the log after a pass. A test arranges
 * records and files through the fixture or behind its back, calls `Pass`, then reads back the
 * tables and the captured warnings. `job_` may be replaced first, by one with a smaller batch size
 * or over a repository that runs a hook in the middle of the pass. The parameterised suite at the
 * end breaks one step per case and compares the start of the error chain. Log messages are
 * compared word for word, so rewording one in the job means changing it here too.
 */
#include "src/jobs/file_system_sync_job.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <thread>
#include <utility>

#include "src/repository/metadata.hpp"
#include "tests/jobs/jobs_fixture.hpp"

namespace file_storage::jobs {
namespace {

namespace fs = std::filesystem;
using repository::NewFileMetadata;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::WriteWhole;
using tools::logging::Level;

// A pass that succeeds logs both texts at info level, while one that ends in an error logs only
// this first one; the failure suite relies on that difference.
constexpr std::string_view kStarted = "background_tasks FileSystemSyncJob DoOnce started execution";
constexpr std::string_view kSucceeded =
    "background_tasks FileSystemSyncJob DoOnce successfully executed";

class FileSystemSyncJobTest : public testing::JobsTest {
 protected:
  // Builds the default job once the base fixture has created the database and both repositories.
  // The job is a member of the derived class, so it is destroyed before the repositories it was
  // built over.
  void SetUp() override {
    JobsTest::SetUp();
    // A skip or a fatal assertion in the base `SetUp` only returns from that function, so control
    // still comes back here. The repository pointers may be null then, and the dereferences below
    // would crash the test program instead of reporting the skip or failure.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    job_ = NewFileSystemSyncJob(*file_repo_, *metadata_repo_);
  }

  // For passes expected to succeed. The fatal assertion leaves only this helper, so a calling test
  // still goes on to its own expectations after a failed pass; cases that expect an error call
  // `DoOnce` themselves.
  void Pass() {
    tools::Status done = job_->DoOnce(ctx_);
    ASSERT_TRUE(done.ok()) << done.error().Text();
  }

  // Holds everything warned about since the log was last cleared, so a test with two passes has to
  // clear it in between.
  std::vector<std::string> Warnings() { return log().Messages(Level::kWarning); }

  std::unique_ptr<FileSystemSyncJob> job_;
};

// The baseline for the other cases: when each record has its object and each object its record, a
// pass adds nothing, removes nothing and warns about nothing.
TEST_F(FileSystemSyncJobTest, InSyncStorageIsLeftAloneAndThePassIsFramedByInfoRecords) {
  MakeBucket("b1");
  // The third argument is the stored name, and a file takes its extension from the original name:
  // "a.txt" stored as "one" ends up at b1/one.txt. A directory object keeps the bare name, so
  // "archive.zip" stored as "unpacked" is at b1/unpacked.
  SaveObject(NewFileMetadata("a.txt", "b1", "one", false, false, 0));
  SaveObject(NewFileMetadata("archive.zip", "b1", "unpacked", true, false, 0));
  // Read before the pass, so the comparison afterwards also catches a record that was rewritten
  // under the same path.
  const auto before = File("b1/one.txt");

  Pass();

  EXPECT_THAT(FilePaths(), ElementsAre("b1/one.txt", "b1/unpacked"));
  EXPECT_EQ(File("b1/one.txt"), before);
  EXPECT_THAT(Warnings(), IsEmpty());
  EXPECT_THAT(log().Messages(Level::kInfo), ElementsAre(kStarted, kSucceeded));
}

TEST_F(FileSystemSyncJobTest, BucketDirectoryRemovedByHandLosesBucketAndFileRecords) {
  MakeBucket("gone");
  SaveObject(NewFileMetadata("a.txt", "gone", "one", false, false, 0));
  // A temporary object, to show that its record goes with the bucket just as the permanent one
  // does.
  SaveObject(NewFileMetadata("b.txt", "gone", "two", false, true, 60'000'000'000));
  MakeBucket("kept");
  SaveObject(NewFileMetadata("c.txt", "kept", "three", false, false, 0));
  // Only the directory goes; the bucket record and both file records are still in the tables when
  // the pass starts.
  fs::remove_all(root() / "gone");

  Pass();

  EXPECT_THAT(BucketNames(), ElementsAre("kept"));
  EXPECT_THAT(FilePaths(), ElementsAre("kept/three.txt"));
  // One warning for the whole bucket: the two file records disappear with it and get no messages
  // of their own.
  EXPECT_THAT(Warnings(), ElementsAre("background_tasks FileSystemSyncJob DoOnce found out of sync "
                                      "bucket: gone; removing from metadata repo"));
}

// Covers both kinds of object, a plain file and a directory, while a third object in the same
// bucket stays and must keep its record.
TEST_F(FileSystemSyncJobTest, ObjectRemovedByHandLosesItsRecord) {
  MakeBucket("b1");
  SaveObject(NewFileMetadata("a.txt", "b1", "one", false, false, 0));
  SaveObject(NewFileMetadata("b.txt", "b1", "two", false, false, 0));
  SaveObject(NewFileMetadata("x.zip", "b1", "dir", true, false, 0));
  fs::remove(root() / "b1" / "one.txt");
  fs::remove_all(root() / "b1" / "dir");

  Pass();

  EXPECT_THAT(BucketNames(), ElementsAre("b1"));
  EXPECT_THAT(FilePaths(), ElementsAre("b1/two.txt"));
  // The order in which the job visits the records of a bucket is not part of what is checked, only
  // that each lost object is reported once.
  EXPECT_THAT(Warnings(),
              ::testing::UnorderedElementsAre(
                  "background_tasks FileSystemSyncJob syncSingleBucket found out of sync file: "
                  "b1/one.txt; removing from metadata repo",
                  "background_tasks FileSystemSyncJob syncSingleBucket found out of sync file: "
                  "b1/dir; removing from metadata repo"));
}

TEST_F(FileSystemSyncJobTest, FileCopiedByHandGetsOnePermanentUnknownRecord) {
  MakeBucket("b1");
  SaveObject(NewFileMetadata("a.txt", "b1", "one", false, false, 0));
  // Two dots in the name, to show that an adopted file keeps its name whole; nothing is cut off or
  // taken for an extension.
  WriteWhole(root() / "b1" / "report.final.pdf", "copied by hand");
  const auto started = std::chrono::system_clock::now();

  Pass();

  const repository::FileMetadata added = File("b1/report.final.pdf");
  EXPECT_EQ(added.RelativePath, "b1/report.final.pdf");
  EXPECT_EQ(added.Name, "report.final.pdf");
  // The name a file was uploaded under cannot be recovered from the disk, so a record made by the
  // job carries this fixed word. Later tests use it to tell such records from those of real
  // uploads.
  EXPECT_EQ(added.OriginalName, "unknown");
  EXPECT_EQ(added.BucketName, "b1");
  EXPECT_FALSE(added.IsDirectory);
  EXPECT_FALSE(added.Temporary);
  EXPECT_EQ(added.TimeToLiveNs, 0);
  EXPECT_EQ(added.NumUsages, 0);
  // PostgreSQL keeps timestamps to the microsecond, while the clock here may be finer. If the test
  // started at .1234567 s and the record was made within the same microsecond, it reads back as
  // .123456, which is less than the unrounded start; rounding the start down to .123456 too keeps
  // the comparison true.
  EXPECT_GE(added.CreateDate, std::chrono::floor<std::chrono::microseconds>(started));
  EXPECT_LE(added.CreateDate, std::chrono::system_clock::now());
  // The bucket is looked at from both sides, yet the file is reported once.
  EXPECT_THAT(Warnings(), ElementsAre("background_tasks FileSystemSyncJob syncFiles found out of "
                                      "sync file: b1/report.final.pdf; adding to metadata repo"));

  // Without this the warning of the first pass would still be there and hide whether the second
  // one is silent.
  log().Clear();
  Pass();

  // Equal to the record of the first pass, creation date included, so the second pass recognised
  // the file and did not record it anew.
  EXPECT_EQ(File("b1/report.final.pdf"), added);
  EXPECT_THAT(FilePaths(), ElementsAre("b1/one.txt", "b1/report.final.pdf"));
  EXPECT_THAT(Warnings(), IsEmpty());
}

// The fixture's metadata repository, except that once it has answered which paths have
// records, it first lets `meanwhile` run: what another instance does between the job's check
// and its insert.
class RecordsMeanwhile final : public repository::MetadataRepo {
 public:
  // Keeps a reference to `real` without owning it, so the wrapped repository has to outlive this
  // object.
  RecordsMeanwhile(repository::MetadataRepo& real, std::function<void()> meanwhile)
      : real_(real), meanwhile_(std::move(meanwhile)) {}

  tools::Result<std::vector<std::string>> GetExistingRelativePaths(
      const UserContext& ctx, std::span<const std::string> relative_paths) override {
    // The answer is taken before the hook runs and returned unchanged after it. The job therefore
    // acts on a list that is already out of date, which is the race the test needs.
    auto existing = real_.GetExistingRelativePaths(ctx, relative_paths);
    // The member is emptied before the call, so the hook runs at most once, however many batches
    // the job asks about, and would not start again if it came back through this method.
    if (meanwhile_)
      std::exchange(meanwhile_, nullptr)();
    return existing;
  }

  // From here on each method hands its arguments to the real repository and returns its result
  // unchanged, so the hook is the only difference the job can meet. A method newly added to the
  // interface needs the same kind of forwarding.
  tools::Result<repository::Found<repository::BucketMetadata>> GetBucketMeta(
      const UserContext& ctx, std::string_view name) override {
    return real_.GetBucketMeta(ctx, name);
  }
  tools::Result<repository::Found<repository::FileMetadata>> GetFileMetaByRelativePath(
      const UserContext& ctx, std::string_view relative_path) override {
    return real_.GetFileMetaByRelativePath(ctx, relative_path);
  }
  tools::Result<repository::Found<repository::FileMetadata>> GetFileMetaByRelativePathForUpdate(
      const UserContext& ctx, std::string_view relative_path) override {
    return real_.GetFileMetaByRelativePathForUpdate(ctx, relative_path);
  }
  tools::Result<repository::Found<repository::ViewBucketMetadata>> GetMinLenSystemBucket(
      const UserContext& ctx) override {
    return real_.GetMinLenSystemBucket(ctx);
  }
  tools::Status SaveNewFileMeta(const UserContext& ctx,
                                const repository::FileMetadata& meta) override {
    return real_.SaveNewFileMeta(ctx, meta);
  }
  tools::Status AddFileMetaIfMissing(const UserContext& ctx,
                                     const repository::FileMetadata& meta) override {
    return real_.AddFileMetaIfMissing(ctx, meta);
  }
  tools::Status SaveNewBucketMeta(const UserContext& ctx,
                                  const repository::BucketMetadata& meta) override {
    return real_.SaveNewBucketMeta(ctx, meta);
  }
  tools::Status DeleteBucketMeta(const UserContext& ctx, std::string_view name) override {
    return real_.DeleteBucketMeta(ctx, name);
  }
  tools::Result<std::vector<repository::FileMetadata>> DeleteFileMeta(
      const UserContext& ctx, std::string_view relative_path) override {
    return real_.DeleteFileMeta(ctx, relative_path);
  }
  tools::Status IterateBuckets(const UserContext& ctx,
                               const Callback<repository::BucketMetadata>& callback) override {
    return real_.IterateBuckets(ctx, callback);
  }
  tools::Status IterateFiles(const UserContext& ctx, std::string_view bucket_name,
                             const Callback<repository::FileMetadata>& callback) override {
    return real_.IterateFiles(ctx, bucket_name, callback);
  }
  tools::Status IterateTmpFilesForUpdate(
      const UserContext& ctx, const Callback<repository::FileMetadata>& callback) override {
    return real_.IterateTmpFilesForUpdate(ctx, callback);
  }
  tools::Status LockSystemBucketCreation(const UserContext& ctx) override {
    return real_.LockSystemBucketCreation(ctx);
  }
  // The real lock is taken, so a pass over this wrapper excludes other maintenance passes just as
  // one over the fixture's repository does.
  tools::Result<std::unique_ptr<repository::InstanceLock>> LockMaintenance(const UserContext& ctx,
                                                                           bool wait) override {
    return real_.LockMaintenance(ctx, wait);
  }
  tools::Status AddServiceMetadata(const tools::Context& ctx, std::string_view type) override {
    return real_.AddServiceMetadata(ctx, type);
  }
  tools::Status DeleteServiceMetadata(const tools::Context& ctx, std::string_view type) override {
    return real_.DeleteServiceMetadata(ctx, type);
  }
  tools::Result<bool> ExistsServiceMetadata(const tools::Context& ctx,
                                            std::string_view type) override {
    return real_.ExistsServiceMetadata(ctx, type);
  }

 private:
  repository::MetadataRepo& real_;
  // Empty once it has run.
  std::function<void()> meanwhile_;
};

TEST_F(FileSystemSyncJobTest, AnUploadRecordedByAnotherInstanceDuringThePassKeepsItsRecord) {
  MakeBucket("b1");
  // Placed by an upload of another instance, whose record commits right after the pass found
  // the object without one.
  const repository::FileMetadata uploaded =
      NewFileMetadata("report.pdf", "b1", "up", false, true, 3600);
  // Only the bytes are placed here. To the pass this looks the same as a file copied by hand,
  // until the hook saves the record.
  WriteWhole(root() / uploaded.RelativePath, "uploaded");
  // Saves through the fixture's repository and not through `repo`, so the record reaches the table
  // by a path the job does not see.
  RecordsMeanwhile repo(*metadata_repo_, [&] {
    tools::Status saved = metadata_repo_->SaveNewFileMeta(ctx_, uploaded);
    EXPECT_TRUE(saved.ok()) << saved.error().Text();
  });
  job_ = std::make_unique<FileSystemSyncJob>(*file_repo_, repo);

  Pass();

  const repository::FileMetadata kept = File(uploaded.RelativePath);
  // A record made by the job would say "unknown" and be permanent. The uploaded name and the
  // temporary flag therefore show whose record survived, and the full comparison below shows that
  // no other field was overwritten.
  EXPECT_EQ(kept.OriginalName, "report.pdf");
  EXPECT_TRUE(kept.Temporary);
  EXPECT_EQ(kept, uploaded);
  EXPECT_THAT(FilePaths(), ElementsAre(uploaded.RelativePath));
}

TEST_F(FileSystemSyncJobTest, BatchesOfRecordedAndUnrecordedEntriesAcrossTheBatchBoundary) {
  // Batches of 3 over 8 entries: recorded and unrecorded ones mixed in every batch.
  job_ = std::make_unique<FileSystemSyncJob>(*file_repo_, *metadata_repo_, 3);
  MakeBucket("b1");
  std::vector<std::string> expected_warnings;
  std::vector<std::string> all;
  // The paths are collected in the order `FilePaths` sorts them, which holds only while the
  // numbers have one digit: with more than ten entries "f10" would sort before "f2" and the
  // comparison below would fail.
  for (int i = 0; i < 8; ++i) {
    const std::string name = "f" + std::to_string(i);
    all.push_back("b1/" + name);
    // True for 1, 4 and 7, so f1, f4 and f7 get a record while f0, f2, f3, f5 and f6 are left for
    // the pass to find, which makes five expected warnings.
    if (i % 3 == 1) {
      // The original name has no extension, so the object is stored as plain b1/f1, matching the
      // path put into `all`.
      SaveObject(NewFileMetadata("uploaded", "b1", name, false, false, 0));
      continue;
    }
    WriteWhole(root() / "b1" / name, "copied by hand");
    expected_warnings.push_back(
        "background_tasks FileSystemSyncJob syncFiles found out of sync "
        "file: b1/" +
        name + "; adding to metadata repo");
  }
  const auto recorded_before = File("b1/f1");

  Pass();

  EXPECT_EQ(FilePaths(), all);
  EXPECT_EQ(File("b1/f1"), recorded_before) << "a recorded entry was rewritten";
  EXPECT_EQ(File("b1/f0").OriginalName, "unknown");
  EXPECT_THAT(Warnings(), ::testing::UnorderedElementsAreArray(expected_warnings));

  log().Clear();
  Pass();
  EXPECT_THAT(Warnings(), IsEmpty());
  EXPECT_EQ(FilePaths(), all);
}

// A directory without a record is adopted as a bucket, and what lies directly in it as objects.
// Deeper files belong to the directory object that holds them and get no record of their own.
TEST_F(FileSystemSyncJobTest, DirectoryMadeByHandBecomesSystemBucketWithItsEntriesOneLevelDeep) {
  WriteWhole(root() / "manual" / "a.txt", "a");
  WriteWhole(root() / "manual" / "unpacked" / "inner.txt", "never recorded");
  WriteWhole(root() / "manual" / "unpacked" / "deeper" / "x.bin", "never recorded");

  Pass();

  EXPECT_THAT(BucketNames(), ElementsAre("manual"));
  auto bucket = metadata_repo_->GetBucketMeta(ctx_, "manual");
  // The result being ok only says that the query worked; `found` says whether there was a row.
  // Both have to hold before `value` is read.
  ASSERT_TRUE(bucket.ok() && bucket->found);
  EXPECT_FALSE(bucket->value.CreatedByUser);
  // A system bucket: the one that takes the next upload.
  auto system = metadata_repo_->GetMinLenSystemBucket(ctx_);
  ASSERT_TRUE(system.ok() && system->found);
  EXPECT_EQ(system->value.Name, "manual");
  // Two records, a.txt and unpacked; inner.txt and x.bin lie deeper and do not count.
  EXPECT_EQ(system->value.Len, 2);

  EXPECT_THAT(FilePaths(), ElementsAre("manual/a.txt", "manual/unpacked"));
  EXPECT_FALSE(File("manual/a.txt").IsDirectory);
  const repository::FileMetadata dir = File("manual/unpacked");
  EXPECT_TRUE(dir.IsDirectory);
  EXPECT_EQ(dir.Name, "unpacked");
  EXPECT_EQ(dir.OriginalName, "unknown");
  // One warning for the bucket and one for each of the two entries, so nothing is said about the
  // files inside "unpacked".
  EXPECT_THAT(Warnings(),
              ::testing::UnorderedElementsAre(
                  "background_tasks FileSystemSyncJob syncBuckets found out of sync bucket: "
                  "manual; adding to metadata repo",
                  "background_tasks FileSystemSyncJob syncFiles found out of sync file: "
                  "manual/a.txt; adding to metadata repo",
                  "background_tasks FileSystemSyncJob syncFiles found out of sync file: "
                  "manual/unpacked; adding to metadata repo"));
}

TEST_F(FileSystemSyncJobTest, PlainFileUnderTheRootIsOnlyWarnedAbout) {
  // A bucket is a directory, so a file directly under the root can be neither a bucket nor an
  // object of one.
  WriteWhole(root() / "stray.txt", "not a bucket");

  Pass();

  EXPECT_THAT(BucketNames(), IsEmpty());
  EXPECT_THAT(FilePaths(), IsEmpty());
  EXPECT_THAT(Warnings(), ElementsAre("background_tasks FileSystemSyncJob syncBuckets found out of "
                                      "sync file in buckets' storage: stray.txt"));
  // The job reports the file but does not delete it.
  EXPECT_TRUE(fs::exists(root() / "stray.txt"));
}

TEST_F(FileSystemSyncJobTest, FilesInsideARecordedDirectoryObjectAreNeitherExaminedNorRecorded) {
  MakeBucket("b1");
  SaveObject(NewFileMetadata("site.zip", "b1", "site", true, false, 0));
  // Both files are added after the record was saved, one of them a level deeper, and still the
  // pass has nothing to report: the record stands for the directory as a whole.
  WriteWhole(root() / "b1" / "site" / "index.html", "<html>");
  WriteWhole(root() / "b1" / "site" / "css" / "main.css", "body{}");

  Pass();

  EXPECT_THAT(FilePaths(), ElementsAre("b1/site"));
  EXPECT_THAT(Warnings(), IsEmpty());
}

TEST_F(FileSystemSyncJobTest, ServiceTemporaryDirectoryIsSkippedSilently) {
  // Any other directory here would become a bucket, as "manual" does above; this name is the
  // exception, and its content has to stay out of both the tables and the log.
  WriteWhole(root() / std::string(repository::kTemporaryDirName) / "upload-0001", "in flight");

  Pass();

  EXPECT_THAT(BucketNames(), IsEmpty());
  EXPECT_THAT(FilePaths(), IsEmpty());
  EXPECT_THAT(Warnings(), IsEmpty());
}

TEST_F(FileSystemSyncJobTest, WaitsWhileAnotherInstanceRunsAMaintenancePass) {
  MakeBucket("kept");
  WriteWhole(root() / "kept" / "copied.bin", "copied by hand");
  // With `false` the call does not wait for the lock. Nobody else should hold it in this fresh
  // database, so it is expected to succeed at once.
  auto held = metadata_repo_->LockMaintenance(ctx_, false);
  // An ok result can still carry a null lock, and then the pass would have nothing to wait for.
  ASSERT_TRUE(held.ok() && *held != nullptr);

  std::atomic<bool> finished = false;
  // Nothing between here and the release of the lock may leave the test early. Locals are
  // destroyed in reverse order, so the thread would be joined while `held` still had the lock, and
  // the pass it waits for could not end.
  std::jthread pass([&] {
    Pass();
    finished = true;
  });
  // The pass is seen waiting for the lock before anything was recorded.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A row with `granted` false is a session waiting for an advisory lock, which proves that the
  // pass has reached the lock; a plain sleep could not tell a waiting pass from one not yet
  // started. If no such row shows up the loop gives up after 30 seconds.
  while (Sql("SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND NOT granted").empty() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(finished);
  // copied.bin is already on disk, so a pass that started work before it had the lock would have
  // recorded it by now.
  EXPECT_THAT(FilePaths(), IsEmpty());

  // Has to come before the join, which would otherwise wait for ever on a pass that waits for this
  // lock.
  held->reset();
  pass.join();
  EXPECT_THAT(FilePaths(), ElementsAre("kept/copied.bin"));
}

// The chain of fixed messages from the pass down to the failing step.
struct FailureCase {
  // Also becomes the last part of the test's name, so it has to be unique in the suite and made of
  // letters, digits and underscores.
  std::string name;
  // Runs outside the fixture class, so it can reach only the fixture's public members.
  std::function<void(FileSystemSyncJobTest&)> arrange;
  // Stops where the text of the system or the database begins, since that wording is not the job's
  // own.
  std::string expected_prefix;

  // Found by GoogleTest through the argument's type; it makes a failure show the case's name
  // instead of the raw bytes of the struct.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class FileSystemSyncJobFailureTest : public FileSystemSyncJobTest,
                                     public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FileSystemSyncJobFailureTest, EndsThePassWithTheChainOfStepMessages) {
  // Called after `SetUp`, so the database, the root and the job are there to be put into a bad
  // state.
  GetParam().arrange(*this);

  tools::Status done = job_->DoOnce(ctx_);

  ASSERT_FALSE(done.ok());
  EXPECT_THAT(done.error().Text(), ::testing::StartsWith(GetParam().expected_prefix));
  // No success record may follow the start record when the pass ends in an error.
  EXPECT_THAT(log().Messages(Level::kInfo), ElementsAre(kStarted));
}

// Each prefix reads from the outermost step to the one that failed, so it pins down where the pass
// stopped and not just that it did.
INSTANTIATE_TEST_SUITE_P(
    Steps, FileSystemSyncJobFailureTest,
    ::testing::Values(
        FailureCase{"BucketRecordOutsideTheRoot",
                    [](FileSystemSyncJobTest& t) {
                      // Written with SQL, with no directory made for it. The name leads out of the
                      // storage root, and the pass has to end in an error instead of treating the
                      // bucket as removed by hand.
                      t.Sql("INSERT INTO bucket_metadata VALUES ('../elsewhere', now(), false)");
                    },
                    "background_tasks FileSystemSyncJob DoOnce IterateBuckets failed: repository "
                    "metadataRepo IterateBuckets callback failed: background_tasks "
                    "FileSystemSyncJob DoOnce Stat failed: "},
        FailureCase{"BucketRecordOnAPlainFile",
                    [](FileSystemSyncJobTest& t) {
                      // The path exists, so the first check of the bucket passes; the error comes
                      // only when its entries are to be listed.
                      t.Sql("INSERT INTO bucket_metadata VALUES ('plain', now(), false)");
                      WriteWhole(t.root() / "plain", "a file, not a bucket");
                    },
                    "background_tasks FileSystemSyncJob DoOnce IterateBuckets failed: repository "
                    "metadataRepo IterateBuckets callback failed: background_tasks "
                    "FileSystemSyncJob DoOnce syncSingleBucket failed: background_tasks "
                    "FileSystemSyncJob syncSingleBucket syncFiles failed: background_tasks "
                    "FileSystemSyncJob syncFiles BucketReadDirNames failed: "},
        FailureCase{"FileRecordOutsideTheRoot",
                    [](FileSystemSyncJobTest& t) {
                      t.MakeBucket("b1");
                      // The relative path looks ordinary and only the name leads out of the root.
                      // The bucket itself is in order, so the pass gets as far as looking up this
                      // one file.
                      t.Sql(
                          "INSERT INTO file_metadata (relative_path, create_date, name, "
                          "original_name, bucket_name, is_directory) VALUES "
                          "('b1/x', now(), '../../outside', 'x', 'b1', false)");
                    },
                    "background_tasks FileSystemSyncJob DoOnce IterateBuckets failed: repository "
                    "metadataRepo IterateBuckets callback failed: background_tasks "
                    "FileSystemSyncJob DoOnce syncSingleBucket failed: background_tasks "
                    "FileSystemSyncJob syncSingleBucket IterateFiles failed: repository "
                    "metadataRepo IterateFiles callback failed: background_tasks "
                    "FileSystemSyncJob syncSingleBucket GetFileInfo failed: "},
        FailureCase{"RootGone", [](FileSystemSyncJobTest& t) { fs::remove_all(t.root()); },
                    "background_tasks FileSystemSyncJob DoOnce StorageReadDir failed: "},
        FailureCase{"BucketRecordRefused",
                    [](FileSystemSyncJobTest& t) {
                      // A constraint the new name breaks makes the database refuse the record.
                      t.Sql(
                          "ALTER TABLE bucket_metadata ADD CONSTRAINT short_name "
                          "CHECK (length(name) < 5)");
                      // Eight characters against a limit of four. The directory has no record, so
                      // the pass tries to insert one and the database turns it down.
                      fs::create_directories(t.root() / "longname");
                    },
                    "background_tasks FileSystemSyncJob DoOnce syncBuckets failed: "
                    "background_tasks FileSystemSyncJob syncBuckets SaveNewBucketMeta failed: "
                    "repository metadataRepo SaveNewBucketMeta Create failed: "}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace file_storage::jobs
