/*
 * Tests ClearTmpJob, which deletes temporary files that outlived their time to live, against a
 * database and a directory tree. The fixture builds use cases and a job over the repositories of
 * JobsTest; tests upload files, run one pass at a chosen time or let Start loop on its own thread,
 * then compare records, objects and log texts. HookedUseCase makes Delete fail or wait, and
 * OtherInstance competes for the same data. Tests that run Start cancel its context and join the
 * thread before checking the final state, so no pass is still changing it.
 */
#include "src/jobs/clear_tmp_job.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "src/repository/db/injector.hpp"
#include "src/repository/s3_repo.hpp"
#include "tests/jobs/jobs_fixture.hpp"
#include "tests/storage/byte_sources.hpp"

namespace file_storage::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using repository::FileMetadata;
using repository::db::UserContext;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tools::logging::Level;
using usecases::UseCase;

// Log texts are compared whole. A pass that completes writes kStarted first and kSucceeded last,
// with the Removed lines in between.
constexpr std::string_view kStarted = "background_tasks ClearTmpJob DoOnce started execution";
constexpr std::string_view kSucceeded = "background_tasks ClearTmpJob DoOnce successfully executed";
constexpr std::int64_t kOneMinuteNs = 60'000'000'000;

// The job writes this text for a successful Delete even when the file just lost one of several
// claims and is still stored.
std::string Removed(const std::string& path) {
  return "background_tasks ClearTmpJob DoOnce temporary file " + path + " removed";
}

// The real use cases with a hook in front of Delete, to make it fail or hold it up.
class HookedUseCase final : public UseCase {
 public:
  using DeleteHook = std::function<std::optional<tools::Error>(std::string_view relative_path)>;

  // Keeps a reference to inner, so the wrapped use cases must outlive this object; the hook is
  // owned.
  HookedUseCase(const UseCase& inner, DeleteHook hook) : inner_(inner), hook_(std::move(hook)) {}

  tools::Status Delete(const UserContext& ctx, std::string_view relative_path) const override {
    // An error from the hook is returned without reaching the inner Delete, so file and record
    // stay. With nullopt the real call follows once the hook has returned, so a hook that blocks
    // holds the pass in the middle of its work.
    if (std::optional<tools::Error> failure = hook_(relative_path)) {
      return *failure;
    }
    return inner_.Delete(ctx, relative_path);
  }
  // The remaining overrides forward unchanged, so a job given this object differs from one on the
  // real use cases in Delete alone.
  tools::Result<FileMetadata> Put(const UserContext& ctx,
                                  const usecases::RequestPut& req) const override {
    return inner_.Put(ctx, req);
  }
  tools::Result<FileMetadata> GetFileMeta(const UserContext& ctx,
                                          std::string_view path) const override {
    return inner_.GetFileMeta(ctx, path);
  }
  tools::Status MakePermanent(const UserContext& ctx, std::string_view path) const override {
    return inner_.MakePermanent(ctx, path);
  }
  tools::Status MakeTemporary(const UserContext& ctx, std::string_view path,
                              std::int64_t ttl) const override {
    return inner_.MakeTemporary(ctx, path, ttl);
  }
  tools::Result<FileMetadata> MoveToStatic(const UserContext& ctx, std::string_view path,
                                           std::string_view bucket,
                                           std::string_view name) const override {
    return inner_.MoveToStatic(ctx, path, bucket, name);
  }
  tools::Result<FileMetadata> SaveFileToBucket(const UserContext& ctx,
                                               std::string_view path) const override {
    return inner_.SaveFileToBucket(ctx, path);
  }
  tools::Result<FileMetadata> UnpackZip(const UserContext& ctx,
                                        std::string_view path) const override {
    return inner_.UnpackZip(ctx, path);
  }

 private:
  const UseCase& inner_;
  DeleteHook hook_;
};

// Holds the first Delete that passes through its hook until Release.
class HeldFirstDelete {
 public:
  // The hook captures this, so the gate must outlive the use case that stores the hook; tests
  // declare the gate first.
  HookedUseCase::DeleteHook Hook() {
    return [this](std::string_view) -> std::optional<tools::Error> {
      std::unique_lock lock(mu_);
      // entered_ is set once, so a second Delete skips the wait and goes straight through, even
      // before Release.
      if (!entered_) {
        entered_ = true;
        changed_.notify_all();
        // Waiting gives up mu_, which lets WaitEntered and Release take it. The predicate covers a
        // Release that comes before the wait begins, and spurious wake-ups.
        changed_.wait(lock, [&] { return released_; });
      }
      return std::nullopt;
    };
  }

  // Whether the first Delete arrived (bounded wait).
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    // Returns false after 30 seconds without a Delete, so a job that does not reach its removal
    // fails the test instead of hanging it here.
    return changed_.wait_for(lock, 30s, [&] { return entered_; });
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    // Both signals share one condition variable, so notify_all is used: notify_one could wake a
    // thread waiting for the other flag.
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

class ClearTmpJobTest : public testing::JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    // A skip or fatal failure in the base class only returns from its SetUp. Without this check
    // the lines below would go on with repositories that may not exist.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    injector_ = repository::db::NewDBInjector(db_);
    use_cases_ = usecases::NewUseCase(no_s3_, *injector_, *metadata_repo_, *file_repo_, false);
    job_ = NewClearTmpJob(*metadata_repo_, *use_cases_);
  }

  // Stores a file through the real Put, so record and object come into being together. If Put
  // fails, the test is marked as failed and goes on with empty metadata. The lifetime is in
  // nanoseconds, so a ttl of 1 has run out practically at once.
  FileMetadata Upload(const std::string& filename, bool temporary, std::int64_t ttl) {
    testing::TextSource source("content of " + filename);
    usecases::RequestPut req;
    req.File = &source;
    req.Filename = filename;
    req.Temporary = temporary;
    req.TimeToLive = ttl;
    auto meta = use_cases_->Put(ctx_, req);
    EXPECT_TRUE(meta.ok()) << meta.error().Text();
    return meta.ok() ? *meta : FileMetadata{};
  }

  // Moves the creation time of a record into the past, as if it had been uploaded then.
  void Backdate(const FileMetadata& meta, const std::string& interval) {
    // The interval is SQL interval text such as "61 seconds". Only the row changes: the caller's
    // meta keeps the old CreateDate, so do not compute an expiry from it afterwards.
    Sql("UPDATE file_metadata SET create_date = create_date - interval '" + interval +
        "' WHERE relative_path = '" + meta.RelativePath + "'");
  }

  // Taking the time as an argument lets tests age files without sleeping. A failed ASSERT here
  // leaves just this helper; the calling test carries on.
  void PassAt(const ClearTmpJob& job, std::chrono::system_clock::time_point now) {
    tools::Status done = job.DoOnceAt(ctx_, now);
    ASSERT_TRUE(done.ok()) << done.error().Text();
  }

  // A failed lookup returns false just like a missing record, but it also marks the test as
  // failed.
  bool Recorded(const FileMetadata& meta) {
    auto found = metadata_repo_->GetFileMetaByRelativePath(ctx_, meta.RelativePath);
    EXPECT_TRUE(found.ok());
    return found.ok() && found->found;
  }

  // Record and object, which must agree once no pass is running.
  bool Stored(const FileMetadata& meta) {
    // The result is what the database says; a file tree that disagrees is reported as a failure
    // with the path.
    const bool recorded = Recorded(meta);
    EXPECT_EQ(recorded, fs::exists(root() / meta.RelativePath)) << meta.RelativePath;
    return recorded;
  }

  std::vector<std::string> Infos() { return log().Messages(Level::kInfo); }

  // Waits (bounded) until `done` holds; the loop under test runs on its own thread.
  static bool Eventually(const std::function<bool()>& done) {
    // steady_clock keeps the deadline unaffected by changes to the system time.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Members are destroyed in reverse order, so the job goes before the use cases, and those before
  // the S3 client and the injector they were built with.
  std::unique_ptr<repository::db::Injector> injector_;
  const s3::Client no_s3_;  // file-system mode asks the S3 client nothing
  std::unique_ptr<UseCase> use_cases_;
  std::unique_ptr<ClearTmpJob> job_;
};

TEST_F(ClearTmpJobTest, ExpiryIsStrictlyAfterCreationPlusTimeToLive) {
  const FileMetadata meta = Upload("minute.txt", true, kOneMinuteNs);
  // Taken from the stored creation time rather than the test's clock, so the boundary is exact: at
  // creation plus 60 seconds the file stays, one nanosecond later it goes.
  const auto end_of_life = std::chrono::system_clock::time_point(meta.CreateDate) + 1min;

  PassAt(*job_, end_of_life);
  EXPECT_TRUE(Stored(meta));
  EXPECT_THAT(Infos(), ElementsAre(kStarted, kSucceeded));

  // Without clearing, the records of the first pass would still be there and the exact list below
  // would not match.
  log().Clear();
  PassAt(*job_, end_of_life + 1ns);
  EXPECT_FALSE(Stored(meta));
  EXPECT_THAT(Infos(), ElementsAre(kStarted, Removed(meta.RelativePath), kSucceeded));
}

TEST_F(ClearTmpJobTest, PassWithTheCurrentTimeRemovesOnlyWhatOutlivedItsTimeToLive) {
  const FileMetadata expired = Upload("old.txt", true, kOneMinuteNs);
  // An age of 61 seconds against a lifetime of 60 puts this file about one second past its end,
  // while the other, with the same lifetime, is moments old.
  Backdate(expired, "61 seconds");
  const FileMetadata fresh = Upload("new.txt", true, kOneMinuteNs);

  tools::Status done = job_->DoOnce(ctx_);

  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_FALSE(Stored(expired));
  EXPECT_TRUE(Stored(fresh));
}

TEST_F(ClearTmpJobTest, ExpiredObjectWithThreeClaimsLosesOnePerPassAndGoesAtTheThird) {
  const FileMetadata meta = Upload("claimed.txt", true, kOneMinuteNs);
  // Each MakePermanent adds a claim, so the file holds three when MakeTemporary gives it a
  // lifetime again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(use_cases_->MakePermanent(ctx_, meta.RelativePath).ok());
  }
  ASSERT_TRUE(use_cases_->MakeTemporary(ctx_, meta.RelativePath, kOneMinuteNs).ok());
  // One time serves all three passes: a file that has lost a claim still counts as expired, so the
  // next pass can take another at the same moment.
  const auto later = std::chrono::system_clock::now() + 2min;

  // NumUsages goes from 3 to 2 and then to 1 while the file stays; the pass after the loop takes
  // the last claim and the file with it.
  for (std::int64_t left : {2, 1}) {
    log().Clear();
    PassAt(*job_, later);
    ASSERT_TRUE(Stored(meta));
    EXPECT_EQ(File(meta.RelativePath).NumUsages, left);
    EXPECT_THAT(Infos(), ElementsAre(kStarted, Removed(meta.RelativePath), kSucceeded));
  }
  log().Clear();
  PassAt(*job_, later);
  EXPECT_FALSE(Stored(meta));
  EXPECT_THAT(Infos(), ElementsAre(kStarted, Removed(meta.RelativePath), kSucceeded));
}

TEST_F(ClearTmpJobTest, PermanentObjectsAreNeverTouched) {
  const FileMetadata uploaded = Upload("kept.txt", false, 0);
  const FileMetadata released = Upload("released.txt", true, kOneMinuteNs);
  ASSERT_TRUE(use_cases_->MakePermanent(ctx_, released.RelativePath).ok());
  // A permanent row with a lifetime left over from older versions.
  const FileMetadata odd = Upload("odd.txt", false, 0);
  // A lifetime of one nanosecond would make this row expired at once if the pass went by lifetime
  // and ignored the permanent flag.
  Sql("UPDATE file_metadata SET time_to_live_ns = 1 WHERE relative_path = '" + odd.RelativePath +
      "'");
  // Read after the UPDATE, so the comparison below includes the changed lifetime and shows that
  // the pass rewrote nothing in the row.
  const FileMetadata before = File(odd.RelativePath);

  // A hundred years is about 3.15e18 ns; added to the present count since 1970 it still fits a
  // signed 64-bit value, whose limit is about 9.22e18.
  PassAt(*job_, std::chrono::system_clock::now() + 24h * 365 * 100);

  EXPECT_TRUE(Stored(uploaded));
  EXPECT_TRUE(Stored(released));
  EXPECT_EQ(File(odd.RelativePath), before);
  EXPECT_THAT(Infos(), ElementsAre(kStarted, kSucceeded));
}

TEST_F(ClearTmpJobTest, ObjectMadeTemporaryLongAfterUploadExpiresAtTheNextPass) {
  const FileMetadata meta = Upload("report.pdf", false, 0);
  Backdate(meta, "3 hours");
  // The lifetime counts from the upload, not from this call: with 0 the end of life is the
  // creation time, now three hours back.
  ASSERT_TRUE(use_cases_->MakeTemporary(ctx_, meta.RelativePath, 0).ok());

  tools::Status done = job_->DoOnce(ctx_);

  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_FALSE(Stored(meta));
}

TEST_F(ClearTmpJobTest, FailingDeleteEndsThePassWithTheChainAndTheNextPassFinishesTheWork) {
  const FileMetadata first = Upload("a.txt", true, 1);
  const FileMetadata second = Upload("b.txt", true, 1);
  bool fail = true;
  // The hook captures fail by reference, so the same job can be switched from failing to working
  // further down.
  HookedUseCase hooked(*use_cases_, [&](std::string_view path) -> std::optional<tools::Error> {
    if (fail && path == second.RelativePath) {
      return tools::Error("disk on fire");
    }
    return std::nullopt;
  });
  const auto job = NewClearTmpJob(*metadata_repo_, hooked);
  const auto later = std::chrono::system_clock::now() + 1s;

  tools::Status done = job->DoOnceAt(ctx_, later);

  ASSERT_FALSE(done.ok());
  // The outermost layer comes first: the pass, the repository's iteration, its callback, the
  // Delete, and last the hook's own text. A reworded prefix in one of these layers breaks this
  // comparison.
  EXPECT_EQ(done.error().Text(),
            "background_tasks ClearTmpJob DoOnce IterateTmpFilesForUpdate failed: repository "
            "metadataRepo IterateTmpFilesForUpdate callback failed: background_tasks ClearTmpJob "
            "DoOnce Delete failed: disk on fire");
  // Nothing is asserted about the first file yet; both have to be gone only after the next pass.
  EXPECT_TRUE(Stored(second));
  EXPECT_THAT(Infos(), ::testing::Not(::testing::Contains(kSucceeded)));

  fail = false;
  PassAt(*job, later);
  EXPECT_FALSE(Stored(first));
  EXPECT_FALSE(Stored(second));
}

TEST_F(ClearTmpJobTest, StartCancelledBeforeTheFirstTickRunsNoPass) {
  const FileMetadata meta = Upload("expired.txt", true, 1);
  auto [ctx, cancel] = tools::WithCancel(tools::Context());
  // The init-capture gives the thread its own copy of ctx, which is a structured binding.
  std::jthread loop([&, ctx = ctx] { job_->Start(ctx); });

  // Relies on Start waiting a period before its first pass and on the default period being much
  // longer than the time it takes to get here.
  cancel();
  loop.join();

  EXPECT_TRUE(Stored(meta));
  // All covers every level, so this also rules out a started pass and a logged error.
  EXPECT_THAT(log().All(),
              ElementsAre(testing::CapturedRecord{Level::kInfo, "ClearTmpJob stopped"}));
}

TEST_F(ClearTmpJobTest, StartRemovesExpiredObjectsEveryPeriodUntilCancelled) {
  const auto job = NewClearTmpJob(*metadata_repo_, *use_cases_, 20ms);
  const FileMetadata first = Upload("first.txt", true, 1);
  auto [ctx, cancel] = tools::WithCancel(tools::Context());
  std::jthread loop([&, ctx = ctx] { job->Start(ctx); });

  // Polls the record alone: while a pass is running, record and object may briefly disagree, and
  // Stored would report that as a failure.
  ASSERT_TRUE(Eventually([&] { return !Recorded(first); }));
  // A later tick finds what expired meanwhile.
  const FileMetadata second = Upload("second.txt", true, 1);
  ASSERT_TRUE(Eventually([&] { return !Recorded(second); }));
  cancel();
  loop.join();

  EXPECT_FALSE(Stored(first));
  EXPECT_FALSE(Stored(second));
  // The number of ticks is not known, so the checks look for single messages and the last one
  // instead of an exact list.
  const std::vector<std::string> infos = Infos();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back(), "ClearTmpJob stopped");
  EXPECT_THAT(infos, ::testing::Contains(Removed(first.RelativePath)));
  EXPECT_THAT(infos, ::testing::Contains(Removed(second.RelativePath)));
  EXPECT_THAT(log().Messages(Level::kError), IsEmpty());
}

TEST_F(ClearTmpJobTest, StartLogsAFailedPassAndKeepsGoing) {
  const FileMetadata meta = Upload("stuck.txt", true, 1);
  HookedUseCase failing(*use_cases_, [](std::string_view) { return tools::Error("disk on fire"); });
  const auto job = NewClearTmpJob(*metadata_repo_, failing, 10ms);
  auto [ctx, cancel] = tools::WithCancel(tools::Context());
  std::jthread loop([&, ctx = ctx] { job->Start(ctx); });

  // The second error is what proves that the loop went on; one alone would also appear if Start
  // gave up after a failure.
  ASSERT_TRUE(Eventually([&] { return log().Messages(Level::kError).size() >= 2; }));
  cancel();
  loop.join();

  // Each accepts any number of records, including none; the wait above has already ensured at
  // least two.
  EXPECT_THAT(log().Messages(Level::kError),
              ::testing::Each("ClearTmpJob Start DoOnce failed: background_tasks ClearTmpJob "
                              "DoOnce IterateTmpFilesForUpdate failed: repository metadataRepo "
                              "IterateTmpFilesForUpdate callback failed: background_tasks "
                              "ClearTmpJob DoOnce Delete failed: disk on fire"));
  EXPECT_EQ(Infos().back(), "ClearTmpJob stopped");
  EXPECT_TRUE(Stored(meta));
}

// In S3 mode every pass also looks for the objects of interrupted writes; a store it cannot
// reach does not fail the pass (the next one tries again). What the recovery removes and keeps
// is covered with the repository against the test store.
TEST_F(ClearTmpJobTest, PassesRecoverMarkedWritesOnlyWhenGivenARepositoryAndSurviveADeadStore) {
  s3::ClientOptions options;
  options.transport.endpoint = "127.0.0.1:1";  // nobody listens there
  auto dead = s3::Client::New(options);
  ASSERT_TRUE(dead.ok()) << dead.error().Text();
  const repository::S3Repo unreachable(*dead, root().string());
  const FileMetadata meta = Upload("expired.txt", true, 1);

  // The default period is spelled out just to reach the fourth parameter, the repository that
  // turns recovery on.
  const auto job = NewClearTmpJob(*metadata_repo_, *use_cases_, kClearTmpPeriod, &unreachable);
  PassAt(*job, std::chrono::system_clock::now() + 1s);
  EXPECT_FALSE(Stored(meta));  // the expired objects went first
  const std::vector<std::string> errors = log().Messages(Level::kError);
  // PassAt required an ok status, so the failure to reach the store shows up as one error record
  // and not as the result of the pass.
  ASSERT_EQ(errors.size(), 1u);
  // Only the prefix is compared, because the rest describes the connection failure and may differ
  // between systems.
  EXPECT_THAT(errors[0],
              ::testing::StartsWith("background_tasks ClearTmpJob DoOnce RecoverInterrupted "
                                    "failed: repository s3SRepo RecoverInterrupted ListBuckets "
                                    "failed: "));
  EXPECT_EQ(Infos().back(), "background_tasks ClearTmpJob DoOnce successfully executed");

  PassAt(*job_, std::chrono::system_clock::now());  // file-system mode: the store is not asked
  // The log was not cleared, so the count of 1 is still the error of the earlier pass; job_ was
  // built without a repository and added none.
  EXPECT_EQ(log().Messages(Level::kError).size(), 1u);
}

TEST_F(ClearTmpJobTest, CancellationLetsARunningPassFinishBeforeTheLoopStops) {
  const FileMetadata first = Upload("first.txt", true, 1);
  const FileMetadata second = Upload("second.txt", true, 1);
  HeldFirstDelete gate;
  HookedUseCase holding(*use_cases_, gate.Hook());
  const auto job = NewClearTmpJob(*metadata_repo_, holding, 10ms);
  auto [ctx, cancel] = tools::WithCancel(tools::Context());
  std::jthread loop([&, ctx = ctx] { job->Start(ctx); });

  // Once this returns, a pass is inside its first Delete. Cancelling before Release matters: the
  // other way round, the second removal could finish before the cancellation and the test would
  // prove nothing.
  ASSERT_TRUE(gate.WaitEntered());
  cancel();
  gate.Release();
  loop.join();

  // Both removals ran, the one after the cancellation included.
  EXPECT_FALSE(Stored(first));
  EXPECT_FALSE(Stored(second));
  const std::vector<std::string> infos = Infos();
  // Guards the index below, since size() - 2 would wrap around on a shorter list.
  ASSERT_GE(infos.size(), 2u);
  // Success directly before the stop message shows that the running pass was completed and no
  // further one was started after the cancellation.
  EXPECT_EQ(infos[infos.size() - 2], kSucceeded);
  EXPECT_EQ(infos.back(), "ClearTmpJob stopped");
  EXPECT_THAT(log().Messages(Level::kError), IsEmpty());
}

constexpr std::string_view kSkipped =
    "background_tasks ClearTmpJob DoOnce skipped: another instance is running the pass";

// Another instance of the service on the same database and storage root: a pool, repository,
// use cases and job of its own.
struct OtherInstance {
  OtherInstance(const std::string& dsn, const repository::FileRepo& files)
      : pool(testing::MigratedPool(dsn, 4)),
        extractor(repository::db::NewDBExtractor(pool)),
        injector(repository::db::NewDBInjector(pool)),
        metadata(repository::NewObjectsMetadataRepo(*extractor)),
        use_cases(usecases::NewUseCase(no_s3, *injector, *metadata, files, false)),
        job(NewClearTmpJob(*metadata, *use_cases)) {}

  // Members are initialized in this order whatever the constructor's list says, and later ones are
  // built from earlier ones: pool, then extractor and injector, then metadata, use cases and job.
  // Keep the order when adding a member.
  const s3::Client no_s3;
  std::shared_ptr<tools::db::DB> pool;
  std::unique_ptr<repository::db::Extractor> extractor;
  std::unique_ptr<repository::db::Injector> injector;
  std::unique_ptr<repository::MetadataRepo> metadata;
  std::unique_ptr<UseCase> use_cases;
  std::unique_ptr<ClearTmpJob> job;
};

TEST_F(ClearTmpJobTest, PassesOfSeveralInstancesAtOnceReleaseAClaimOnce) {
  const FileMetadata claimed = Upload("claimed.txt", true, kOneMinuteNs);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(use_cases_->MakePermanent(ctx_, claimed.RelativePath).ok());
  }
  ASSERT_TRUE(use_cases_->MakeTemporary(ctx_, claimed.RelativePath, kOneMinuteNs).ok());
  const FileMetadata unclaimed = Upload("unclaimed.txt", true, kOneMinuteNs);
  const auto later = std::chrono::system_clock::now() + 2min;

  // This instance's pass is held in its first removal while two other instances run theirs.
  HeldFirstDelete gate;
  HookedUseCase holding(*use_cases_, gate.Hook());
  const auto held_job = NewClearTmpJob(*metadata_repo_, holding);
  // Runs on its own thread because the gate blocks the pass until Release, while this thread
  // drives the other instances.
  std::jthread held([&] { PassAt(*held_job, later); });
  ASSERT_TRUE(gate.WaitEntered());
  for (int i = 0; i < 2; ++i) {
    OtherInstance other(database_->dsn(), *file_repo_);
    ASSERT_NE(other.pool, nullptr);
    // PassAt expects an ok status, so giving way to a running pass counts as success and not as an
    // error.
    PassAt(*other.job, later);
  }
  gate.Release();
  held.join();

  // The claimed file had three claims and the held pass released one, so 2 remain; had the other
  // two passes run as well, more would be gone.
  EXPECT_EQ(File(claimed.RelativePath).NumUsages, 2);
  EXPECT_FALSE(Stored(unclaimed));
  const std::vector<std::string> infos = Infos();
  // Three passes started: the held one and two others. The two others were skipped, which leaves
  // one success and one removal record per file.
  EXPECT_EQ(std::count(infos.begin(), infos.end(), kStarted), 3);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), kSkipped), 2);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), Removed(claimed.RelativePath)), 1);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), Removed(unclaimed.RelativePath)), 1);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), kSucceeded), 1);
  EXPECT_THAT(log().Messages(Level::kError), IsEmpty());

  // The lock went with the pass: the next one, of any instance, runs.
  log().Clear();
  OtherInstance next(database_->dsn(), *file_repo_);
  ASSERT_NE(next.pool, nullptr);
  PassAt(*next.job, later);
  // The following pass takes the count from 2 to 1, which shows that the lock was free again and
  // that another instance can continue the work.
  EXPECT_EQ(File(claimed.RelativePath).NumUsages, 1);
  EXPECT_THAT(Infos(), ElementsAre(kStarted, Removed(claimed.RelativePath), kSucceeded));
}

TEST(IsExpiredTest, ComparesToTheNanosecondAndSurvivesExtremeLifetimes) {
  FileMetadata meta;
  // Microseconds since 1970, that is 1,700,000,000 seconds; a fixed date keeps the cases
  // independent of the current time.
  meta.CreateDate = repository::Timestamp(std::chrono::microseconds(1'700'000'000'000'000));
  const auto created = std::chrono::system_clock::time_point(meta.CreateDate);
  struct Case {
    std::int64_t ttl_ns;
    std::chrono::system_clock::time_point now;
    bool expired;
  };
  // The maximum lifetime is about 9.22e18 ns and the creation time about 1.7e18, so adding them
  // would overflow; an age of 200 years, about 6.3e18, is still below that lifetime. The minimum
  // is negative and has therefore run out at creation. The case one hour before creation has a
  // negative age and is not expired.
  const std::vector<Case> cases = {
      {kOneMinuteNs, created + 1min, false},
      {kOneMinuteNs, created + 1min + 1ns, true},
      {kOneMinuteNs, created - 1h, false},
      {0, created, false},
      {0, created + 1ns, true},
      {std::numeric_limits<std::int64_t>::max(), created + 24h * 365 * 200, false},
      {std::numeric_limits<std::int64_t>::min(), created, true},
  };
  for (const Case& c : cases) {
    meta.TimeToLiveNs = c.ttl_ns;
    EXPECT_EQ(IsExpired(meta, c.now), c.expired) << c.ttl_ns;
  }
}

}  // namespace
}  // namespace file_storage::jobs
