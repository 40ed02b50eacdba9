// The storage migration against a real database, the test store and the real mcli (found
// through the search path as the service finds it), with awscli as the witness of what landed.
// The migration down and the start-up around it are covered end to end in test_e2e_migrate.
#include "src/jobs/migrate_to_s3_job.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "src/repository/metadata.hpp"
#include "src/s3/new_client.hpp"
#include "tests/jobs/jobs_fixture.hpp"
#include "tests/s3/aws_cli.hpp"

namespace file_storage::testing {
namespace {

using repository::NewFileMetadata;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tools::logging::Level;

// Sets PATH for the life of the object.
class SearchPath {
 public:
  explicit SearchPath(const std::string& path) : saved_(Env("PATH")) {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~SearchPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

class MigrateToS3Test : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    if (Env("FS_TEST_S3_ENDPOINT").empty()) {
      if (ServicesRequired())
        FAIL() << "FS_TEST_S3_ENDPOINT is not set: source the services.env of scripts/services.sh";
      GTEST_SKIP() << "FS_TEST_S3_ENDPOINT is not set; run the tests through ./dev test";
    }
    settings_.endpoint = Env("FS_TEST_S3_ENDPOINT");
    settings_.user = Env("FS_TEST_S3_ACCESS_KEY");
    settings_.password = Env("FS_TEST_S3_SECRET_KEY");
    settings_.enabled = true;
    static std::atomic<int> counter{0};
    prefix_ = "mig-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
              std::to_string(std::random_device()() % 100000) + "-";
    job_ = std::make_unique<jobs::MigrateToS3>(
        *file_repo_, *metadata_repo_, s3::NewS3Client(settings_), settings_, root().string());
  }

  std::string Bucket(const std::string& name) const { return prefix_ + name; }
  AwsCli Aws() const { return {settings_.endpoint, settings_.user, settings_.password}; }
  bool Flagged() const {
    return Sql("SELECT count(*) FROM service_metadata WHERE type = 's3'")[0][0].as<int>() == 1;
  }
  // The search path with mcli on it (beside the service's binary).
  static std::string WithMcli() { return Env("FS_BINARY_DIR") + "/src/app:" + Env("PATH"); }

  config::S3Settings settings_;
  std::string prefix_;
  std::unique_ptr<jobs::MigrateToS3> job_;
};

TEST_F(MigrateToS3Test, UpCopiesEveryBucketWithFilesAndThenSetsTheFlag) {
  const std::string full = Bucket("full");
  const std::string missing = Bucket("missing");
  const std::string empty = Bucket("empty");
  MakeBucket(full);
  SaveObject(NewFileMetadata("one.txt", full, "one", false, false, 0), "first object");
  SaveObject(NewFileMetadata("", full, "unpacked", true, false, 0));
  WriteWhole(root() / full / "unpacked" / "inner" / "deep.txt", "from an archive");
  MakeBucket(missing);
  std::filesystem::remove_all(root() / missing);
  MakeBucket(empty);
  const auto before = Snapshot(root());

  SearchPath path(WithMcli());
  tools::Status done = job_->DoOnce(ctx_);
  ASSERT_TRUE(done.ok()) << done.error().Text();

  EXPECT_EQ(Aws().Download(full),
            (std::map<std::string, std::string>{{"one.txt", "first object"},
                                                {"unpacked/inner/deep.txt", "from an archive"}}));
  EXPECT_TRUE(Aws().BucketExists(missing));
  EXPECT_TRUE(Aws().BucketExists(empty));
  EXPECT_TRUE(Aws().Keys(empty).empty());
  EXPECT_TRUE(Flagged());
  EXPECT_EQ(Snapshot(root()), before);  // the source is untouched
  EXPECT_THAT(
      log().Messages(Level::kInfo),
      ElementsAre(
          "background_tasks MigrateToS3Job MigrateUp started execution",
          "background_tasks MigrateToS3Job MigrateUp bucket is empty, bucket name: " + missing +
              ", error: background_tasks MigrateToS3Job MigrateUp isFileBucketEmpty "
              "Open failed: open " +
              (root() / missing).string() + ": No such file or directory",
          "background_tasks MigrateToS3Job MigrateUp bucket is empty, bucket name: " + empty +
              ", error: <nil>",
          "background_tasks MigrateToS3Job MigrateUp successfully executed"));

  // The mode and the flag agree now: nothing runs, not even mcli (it is off the path).
  log().Clear();
  SearchPath no_mcli("/nonexistent");
  done = job_->DoOnce(ctx_);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_TRUE(log().All().empty());
}

TEST_F(MigrateToS3Test, WithoutMcliTheMigrationFailsAtTheAliasAndTheFlagStaysClear) {
  MakeBucket(Bucket("full"));
  SaveObject(NewFileMetadata("one.txt", Bucket("full"), "one", false, false, 0));

  SearchPath no_mcli("/nonexistent");
  tools::Status done = job_->DoOnce(ctx_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().Text(),
            "background_tasks MigrateToS3Job MigrateUp createAlias failed: start mcli: No such "
            "file or directory: ");
  EXPECT_FALSE(Flagged());
  EXPECT_FALSE(Aws().BucketExists(Bucket("full")));
}

TEST_F(MigrateToS3Test, AMigrationThatFailsHalfWayIsCompletedByTheNextPass) {
  // Buckets are taken in the order they were recorded: the first is copied, then the store
  // refuses the second's name.
  const std::string first = Bucket("first");
  MakeBucket(first);
  SaveObject(NewFileMetadata("a.txt", first, "a", false, false, 0), "kept");
  MakeBucket("Refused_Name");
  SaveObject(NewFileMetadata("b.txt", "Refused_Name", "b", false, false, 0), "refused");
  const std::string last = Bucket("last");
  MakeBucket(last);
  SaveObject(NewFileMetadata("c.txt", last, "c", false, false, 0), "after the failure");
  const auto before = Snapshot(root());

  SearchPath path(WithMcli());
  tools::Status done = job_->DoOnce(ctx_);
  ASSERT_FALSE(done.ok());
  EXPECT_THAT(done.error().Text(),
              ::testing::StartsWith(
                  "background_tasks MigrateToS3Job MigrateUp IterateBuckets failed: repository "
                  "metadataRepo IterateBuckets callback failed: background_tasks MigrateToS3Job "
                  "MigrateUp createBucket failed: exit status 1: mcli: make bucket "
                  "myminio/Refused_Name: "));
  // What mcli said on standard error closes the message; the secret key appears nowhere.
  EXPECT_THAT(done.error().Text(), HasSubstr("InvalidBucketName"));
  EXPECT_FALSE(Flagged());
  EXPECT_EQ(Aws().Download(first), (std::map<std::string, std::string>{{"a.txt", "kept"}}));
  EXPECT_FALSE(Aws().BucketExists(last));
  EXPECT_EQ(Snapshot(root()), before);

  // Once the refused bucket is dealt with, the next pass copies everything again and finishes.
  Sql("DELETE FROM bucket_metadata WHERE name = 'Refused_Name'");
  done = job_->DoOnce(ctx_);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_TRUE(Flagged());
  EXPECT_EQ(Aws().Download(first), (std::map<std::string, std::string>{{"a.txt", "kept"}}));
  EXPECT_EQ(Aws().Download(last),
            (std::map<std::string, std::string>{{"c.txt", "after the failure"}}));
}

}  // namespace
}  // namespace file_storage::testing
