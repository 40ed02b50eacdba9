// The storage migration at start-up, with the real binary, the test store and the real mcli on
// the search path: what landed is checked with awscli and on disk, the steps with the service's
// log. Starting in S3 mode needs the S3 repository; until this build serves S3 mode the tests
// that start in it are skipped (they say so).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <random>

#include "tests/cmd/binary.hpp"
#include "tests/e2e/service_instance.hpp"
#include "tests/jobs/jobs_fixture.hpp"
#include "tests/s3/aws_cli.hpp"

namespace file_storage::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Starts the real service on one test's database, storage root and store, then compares the bucket
// folders, the store and the 's3' row of service_metadata with what the start should have left.
// That row records the mode the data was last migrated to. A start whose S3 setting disagrees with
// it has to migrate, up with S3 on and down with S3 off, and one that agrees runs no migration.
// Tests arrange buckets and the row first, then use Start for a service that should serve, or
// RunToEnd for one that should stop by itself.
class MigrateE2ETest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    // Without a store the test is skipped, unless the run demands its services: then the missing
    // setting is a failure, so that a broken setup can't pass as a green run.
    if (Env("FS_TEST_S3_ENDPOINT").empty()) {
      if (ServicesRequired())
        FAIL() << "FS_TEST_S3_ENDPOINT is not set: source the services.env of scripts/services.sh";
      GTEST_SKIP() << "FS_TEST_S3_ENDPOINT is not set; run the tests through ./dev test";
    }
    // Tests share one store, so bucket names must not meet: the pid separates processes, the
    // counter tests within a process, and the random part runs that get the same pid again. With
    // pid 4242 the first test gets something like "e2e-4242-0-73519-".
    static std::atomic<int> counter{0};
    prefix_ = "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
              std::to_string(std::random_device()() % 100000) + "-";
  }

  std::string Bucket(const std::string& name) const { return prefix_ + name; }
  AwsCli Aws() const {
    return {Env("FS_TEST_S3_ENDPOINT"), Env("FS_TEST_S3_ACCESS_KEY"), Env("FS_TEST_S3_SECRET_KEY")};
  }
  bool Flagged() const {
    // True for exactly one row; count(*) gives a row even on an empty table, so the indexing
    // holds.
    return Sql("SELECT count(*) FROM service_metadata WHERE type = 's3'")[0][0].as<int>() == 1;
  }
  // Leaves the database as a finished migration up would, without running one, so that the next
  // start with S3 off has to migrate down.
  void Flag() const { Sql("INSERT INTO service_metadata (type) VALUES ('s3')"); }
  // A bucket record without a folder (the data lives in the store).
  void RecordBucket(const std::string& name) const {
    // The values go in by position, so a change to the columns of bucket_metadata has to be
    // followed here.
    Sql("INSERT INTO bucket_metadata VALUES ('" + name + "', now(), false)");
  }
  void PutObject(const std::string& bucket, const std::string& key,
                 const std::string& content) const {
    // Kept beside the storage root, not in it, where it could pass for stored content. Each call
    // overwrites it. The bucket has to exist in the store already.
    const fs::path body = root().parent_path() / "body";
    WriteWhole(body, content);
    const CommandResult put = Aws().Run("s3api put-object --bucket " + bucket + " --key " +
                                        ShellQuote(key) + " --body " + ShellQuote(body));
    ASSERT_EQ(put.status, 0) << put.output;
  }

  // The service's settings on this test's database, storage root and the test store; `path` is
  // the search path the service (and so mcli's lookup) gets.
  std::map<std::string, std::string> Settings(bool s3_enabled, const std::string& path) const {
    // The store's address and credentials are given with S3 off too, because migrating down still
    // reads from the store.
    return {
        {"QUORVANTIX_STORAGE_DATABASE_DSN", database_->dsn()},
        {"QUORVANTIX_STORAGE_STORAGE_ROOT_PATH", root().string()},
        {"QUORVANTIX_STORAGE_S3_ENDPOINT", Env("FS_TEST_S3_ENDPOINT")},
        {"QUORVANTIX_STORAGE_S3_USER", Env("FS_TEST_S3_ACCESS_KEY")},
        {"QUORVANTIX_STORAGE_S3_PASSWORD", Env("FS_TEST_S3_SECRET_KEY")},
        {"QUORVANTIX_STORAGE_S3_ENABLED", s3_enabled ? "true" : "false"},
        {"PATH", path},
    };
  }
  static std::string WithMcli() { return Binary::Dir() + ":" + Env("PATH"); }
  // Holds as long as the machine has no mcli in these two system directories.
  static std::string WithoutMcli() { return "/usr/bin:/bin"; }

  std::unique_ptr<ServiceInstance> Start(std::map<std::string, std::string> settings) const {
    return std::make_unique<ServiceInstance>(settings);
  }

  // Runs `run --migrate` to its end, for starts that stop before serving.
  Outcome RunToEnd(std::map<std::string, std::string> settings) const {
    // Beside the storage root, so that the config and log don't look like a bucket folder.
    const fs::path dir = root().parent_path() / "run";
    fs::create_directories(dir);
    WriteWhole(dir / "config.json", "{}");
    settings["QUORVANTIX_STORAGE_LOG_PATH"] = (dir / "service.log").string();
    settings["QUORVANTIX_STORAGE_HTTP_HOST"] = "127.0.0.1";
    settings["QUORVANTIX_STORAGE_HTTP_PORT"] = std::to_string(FreePort());
    Binary binary(dir.string());
    return binary.Run({"--config", (dir / "config.json").string(), "run", "--migrate"}, settings);
  }

  std::string prefix_;
};

TEST_F(MigrateE2ETest, FirstStartInS3ModeCopiesEveryBucketUpAndLaterStartsRunNoMcli) {
  const std::string full = Bucket("full");
  const std::string missing = Bucket("missing");
  MakeBucket(full);
  SaveObject(repository::NewFileMetadata("one.txt", full, "one", false, false, 0), "first");
  // Written straight to disk, so the expected key dir/two.txt shows that the copy takes the
  // folder's content as it lies, subfolders included.
  WriteWhole(root() / full / "dir" / "two.txt", "second");
  // Recorded but with no folder on disk: the failed open counts as an empty bucket, which still
  // gets created in the store and doesn't stop the migration.
  RecordBucket(missing);

  auto service = Start(Settings(true, WithMcli()));
  if (!service->ready()) {
    const Outcome ended = service->Wait();
    FAIL() << ended.out << ended.err;
  }
  const std::string log = service->Output();

  EXPECT_EQ(Aws().Download(full),
            (std::map<std::string, std::string>{{"one.txt", "first"}, {"dir/two.txt", "second"}}));
  EXPECT_TRUE(Aws().BucketExists(missing));
  EXPECT_TRUE(Flagged());
  // Migrating up copies, it doesn't move: the local file is still there.
  EXPECT_EQ(ReadWhole(root() / full / "one.txt"), "first");
  EXPECT_THAT(log, HasSubstr("MigrateUp bucket is empty, bucket name: " + missing +
                             ", error: background_tasks MigrateToS3Job MigrateUp "
                             "isFileBucketEmpty Open failed: "));
  const std::size_t migrated = log.find("MigrateToS3Job MigrateUp successfully executed");
  ASSERT_NE(migrated, std::string::npos) << log;
  EXPECT_LT(migrated, log.find("HTTP server starting on"));
  // The assignment below starts the new service before it destroys the old one, so without this
  // stop both would run on the same database and storage root.
  service->Stop(SIGTERM);

  // Mode and flag agree: no mcli runs (it is not even on the search path).
  service = Start(Settings(true, WithoutMcli()));
  ASSERT_TRUE(service->ready()) << service->Output();
  EXPECT_THAT(service->Output(), Not(HasSubstr("MigrateToS3Job")));
}

TEST_F(MigrateE2ETest, StartWithS3OffAndTheFlagSetFillsEveryFolderFromTheStore) {
  const std::string full = Bucket("full");
  const std::string empty = Bucket("empty");
  RecordBucket(full);
  RecordBucket(empty);
  ASSERT_EQ(Aws().Run("s3 mb s3://" + full).status, 0);
  ASSERT_EQ(Aws().Run("s3 mb s3://" + empty).status, 0);
  PutObject(full, "one.txt", "first");
  PutObject(full, "dir/sub/two.txt", "second");
  Flag();

  auto service = Start(Settings(false, WithMcli()));
  ASSERT_TRUE(service->ready()) << service->Output();
  const std::string log = service->Output();

  EXPECT_EQ(ReadWhole(root() / full / "one.txt"), "first");
  EXPECT_EQ(ReadWhole(root() / full / "dir" / "sub" / "two.txt"), "second");
  // There is nothing to copy for this bucket, yet its folder has to be made.
  EXPECT_TRUE(fs::is_directory(root() / empty));
  EXPECT_TRUE(fs::is_empty(root() / empty));
  EXPECT_FALSE(Flagged());
  // The store keeps its copy.
  EXPECT_EQ(Aws().Keys(full), (std::set<std::string>{"dir/sub/two.txt", "one.txt"}));
  EXPECT_THAT(log, HasSubstr("background_tasks MigrateToS3Job MigrateDown bucket is empty, "
                             "bucket name: " +
                             empty + ", error: <nil>"));
  const std::size_t started = log.find("MigrateToS3Job MigrateDown started execution");
  const std::size_t migrated = log.find("MigrateToS3Job MigrateDown successfully executed");
  const std::size_t synced = log.find("FileSystemSyncJob DoOnce started execution");
  // A missing line gives npos, the largest position, so an absent `migrated` would satisfy started
  // < migrated; hence the checks before the comparisons.
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(migrated, std::string::npos) << log;
  EXPECT_LT(started, migrated);
  // The sync has to come after the copy, when the folders are filled.
  EXPECT_LT(migrated, synced);
  service->Stop(SIGTERM);

  // Mode and flag agree: no mcli runs (it is not even on the search path).
  service = Start(Settings(false, WithoutMcli()));
  ASSERT_TRUE(service->ready()) << service->Output();
  EXPECT_THAT(service->Output(), Not(HasSubstr("MigrateToS3Job")));
}

TEST_F(MigrateE2ETest, AFailedMigrationDownStopsTheStartAndTheNextStartCompletesIt) {
  const std::string full = Bucket("full");
  const std::string absent = Bucket("absent");
  RecordBucket(full);
  RecordBucket(absent);  // no bucket in the store: the copy is attempted and fails
  ASSERT_EQ(Aws().Run("s3 mb s3://" + full).status, 0);
  PutObject(full, "one.txt", "first");
  Flag();

  const Outcome failed = RunToEnd(Settings(false, WithMcli()));
  EXPECT_EQ(failed.status, 1) << failed.err;
  // Each layer puts its own name before the error, from the command down to mcli; "exit status 1"
  // means that mcli ran and failed.
  EXPECT_THAT(failed.out,
              HasSubstr("cmd - Run startMigrateToS3Tasks failed: cmd - startMigrateToS3Tasks "
                        "DoOnce failed: background_tasks MigrateToS3Job MigrateDown "
                        "IterateBuckets failed: repository metadataRepo IterateBuckets callback "
                        "failed: background_tasks MigrateToS3Job MigrateDown copyBucketToFolder "
                        "failed: exit status 1: mcli: copy myminio/" +
                        absent + "/ to "));
  EXPECT_THAT(failed.out, HasSubstr("bucket " + absent + " does not exist"));
  EXPECT_THAT(failed.out, HasSubstr("logLevel=fatal"));
  EXPECT_THAT(failed.out, Not(HasSubstr("FileSystemSyncJob")));
  // The flag outlives the failure, and that is what makes the next start migrate again.
  EXPECT_TRUE(Flagged());
  EXPECT_EQ(Aws().Keys(full), std::set<std::string>{"one.txt"});

  ASSERT_EQ(Aws().Run("s3 mb s3://" + absent).status, 0);
  PutObject(absent, "late.txt", "made after the failure");
  // Same settings as the failed start. Whether `full` was copied before `absent` failed isn't
  // checked, so this run has to cope with a folder that may be filled already.
  auto service = Start(Settings(false, WithMcli()));
  ASSERT_TRUE(service->ready()) << service->Output();
  EXPECT_EQ(ReadWhole(root() / full / "one.txt"), "first");
  EXPECT_EQ(ReadWhole(root() / absent / "late.txt"), "made after the failure");
  EXPECT_FALSE(Flagged());
}

TEST_F(MigrateE2ETest, WithoutMcliOnTheSearchPathTheServiceDoesNotStart) {
  // No such bucket is made in the store: the alias comes before any copy, so the start fails
  // before the bucket matters.
  RecordBucket(Bucket("full"));
  Flag();
  const Outcome down = RunToEnd(Settings(false, WithoutMcli()));
  EXPECT_EQ(down.status, 1) << down.err;
  EXPECT_THAT(down.out, HasSubstr("cmd - Run startMigrateToS3Tasks failed: cmd - "
                                  "startMigrateToS3Tasks DoOnce failed: background_tasks "
                                  "MigrateToS3Job MigrateDown createAlias failed: start mcli: No "
                                  "such file or directory: "));
  EXPECT_THAT(down.out, Not(HasSubstr("HTTP server starting on")));
  EXPECT_TRUE(Flagged());
}

TEST_F(MigrateE2ETest, WithoutMcliOnTheSearchPathTheServiceDoesNotStartInS3Mode) {
  MakeBucket(Bucket("full"));
  WriteWhole(root() / Bucket("full") / "one.txt", "first");
  const Outcome up = RunToEnd(Settings(true, WithoutMcli()));
  EXPECT_EQ(up.status, 1) << up.err;
  EXPECT_THAT(up.out, HasSubstr("background_tasks MigrateToS3Job MigrateUp createAlias failed: "
                                "start mcli: No such file or directory: "));
  // The flag must not be set before the copy is done, or the next start in S3 mode would take the
  // store as filled and skip the migration.
  EXPECT_FALSE(Flagged());
}

TEST_F(MigrateE2ETest, StoppingTheServiceEndsTheCopyAndTheStart) {
  // An mcli that never finishes its work, so that the stop arrives while it runs.
  const fs::path fake = root().parent_path() / "fake-bin";
  const fs::path running = root().parent_path() / "mcli-running";
  // The marker file tells the test that mcli is running. With exec, sleep takes the shell's place,
  // so a signal to the mcli process ends it directly and leaves no child behind.
  WriteWhole(fake / "mcli", "#!/bin/sh\ntouch " + running.string() + "\nexec sleep 1000\n");
  fs::permissions(fake / "mcli", fs::perms::owner_all);
  RecordBucket(Bucket("full"));
  Flag();
  // The fake comes first in the lookup; the system directories stay because the script needs touch
  // and sleep.
  std::map<std::string, std::string> settings = Settings(false, fake.string() + ":/usr/bin:/bin");
  // A recognisable text to search the output for. The fake never contacts the store, so it needn't
  // be the right one.
  settings["QUORVANTIX_STORAGE_S3_PASSWORD"] = "the-secret-password";

  const fs::path dir = root().parent_path() / "run";
  fs::create_directories(dir);
  WriteWhole(dir / "config.json", "{}");
  settings["QUORVANTIX_STORAGE_LOG_PATH"] = (dir / "service.log").string();
  // RunToEnd would return only after the end, but this test has to send a signal midway.
  Binary binary(dir.string());
  binary.Start({"--config", (dir / "config.json").string(), "run"}, settings);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Signalling earlier could hit the service before it runs mcli. The loop also ends if the
  // service exits or 60 s pass, and the assertion below tells these apart from success.
  while (!fs::exists(running) && !binary.Exited() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(running)) << binary.Wait().out;
  ::kill(binary.pid(), SIGTERM);
  const Outcome stopped = binary.Wait();

  EXPECT_EQ(stopped.status, 1) << stopped.err;
  // Creating the alias is the first mcli call, so the fake is caught there. The text shows both
  // halves of the stop: the start was cancelled and the child was ended by SIGTERM.
  EXPECT_THAT(stopped.out, HasSubstr("background_tasks MigrateToS3Job MigrateDown createAlias "
                                     "failed: context canceled (signal: Terminated): "));
  EXPECT_THAT(stopped.out + stopped.err + ReadWhole(dir / "service.log"),
              Not(HasSubstr("the-secret-password")));
  // An interrupted migration stays due for the next start.
  EXPECT_TRUE(Flagged());
}

}  // namespace
}  // namespace file_storage::testing
