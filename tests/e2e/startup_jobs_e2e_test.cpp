// The start-up of the real binary on a storage root and a database prepared by hand: the
// file-system synchronisation and the first cleanup pass have reconciled the records before the
// HTTP server answers, and a failing pass stops the start with a fatal record and status 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "src/repository/metadata.hpp"
#include "tests/cmd/binary.hpp"
#include "tests/e2e/service_instance.hpp"
#include "tests/http/test_client.hpp"
#include "tests/jobs/jobs_fixture.hpp"

namespace file_storage::testing {
namespace {

namespace fs = std::filesystem;
using repository::NewFileMetadata;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test prepares records and files through the JobsTest helpers and then launches the real
// binary on that same database and root. Start() gives a running service that can be queried over
// HTTP, while RunToEnd() returns the exit status and output of a start that stops by itself. The
// preparation has to be finished before the launch, because the passes under test run during
// start-up. Afterwards the tests compare the remaining records and files with the messages in the
// log.
class StartupJobsTest : public JobsTest {
 protected:
  // Starts `run --migrate` on this test's database and storage root.
  std::unique_ptr<ServiceInstance> Start() {
    return std::make_unique<ServiceInstance>(std::map<std::string, std::string>{
        {"QUORVANTIX_STORAGE_DATABASE_DSN", database_->dsn()},
        {"QUORVANTIX_STORAGE_STORAGE_ROOT_PATH", root().string()},
    });
  }

  // Runs `run --migrate` to its end on this test's database and storage root, for starts that
  // are expected to stop before serving.
  Outcome RunToEnd() {
    const fs::path dir = root().parent_path() / "run";
    fs::create_directories(dir);
    // An empty object, so the settings this test depends on all come from the environment map
    // below.
    WriteWhole(dir / "config.json", "{}");
    Binary binary(dir.string());
    return binary.Run({"--config", (dir / "config.json").string(), "run", "--migrate"},
                      {
                          {"QUORVANTIX_STORAGE_DATABASE_DSN", database_->dsn()},
                          {"QUORVANTIX_STORAGE_STORAGE_ROOT_PATH", root().string()},
                          {"QUORVANTIX_STORAGE_LOG_PATH", (dir / "service.log").string()},
                          {"QUORVANTIX_STORAGE_HTTP_HOST", "127.0.0.1"},
                          {"QUORVANTIX_STORAGE_HTTP_PORT", std::to_string(FreePort())},
                      });
  }

  // `path` is bucket "/" name and goes into the URL unescaped, so test names must need no
  // escaping.
  static std::string Meta(const ServiceInstance& service, const std::string& path) {
    return service.url() + "/api/module/v1/storage-meta/" + path;
  }
};

TEST_F(StartupJobsTest, RecordsAreReconciledBeforeTheHttpServerAnswers) {
  MakeBucket("kept");
  // Record and file agree here: the entry that must come through both passes untouched.
  SaveObject(NewFileMetadata("one.txt", "kept", "one", false, false, 0));
  // A record whose file is then removed; the synchronisation must drop it.
  SaveObject(NewFileMetadata("gone.txt", "kept", "gone", false, false, 0));
  fs::remove(root() / "kept" / "gone.txt");
  // The reverse case, a file without a record, which must gain one.
  WriteWhole(root() / "kept" / "copied.bin", "copied by hand");
  // Temporary and expired by the time the process runs. Its file stays in place, so the cleanup
  // pass removes it, not the synchronisation.
  repository::FileMetadata expired = NewFileMetadata("tmp.txt", "kept", "tmp", false, true, 1);
  SaveObject(expired);
  MakeBucket("lost");
  SaveObject(NewFileMetadata("x.txt", "lost", "x", false, false, 0));
  fs::remove_all(root() / "lost");
  WriteWhole(root() / "manual" / "a.txt", "made by hand");
  // A file directly under the root belongs to no bucket: it is logged and gets no record.
  WriteWhole(root() / "stray.txt", "not a bucket");

  const auto service = Start();
  // Readiness means the health check has answered; the checks below rely on both passes being over
  // by then.
  ASSERT_TRUE(service->ready()) << service->Output();

  EXPECT_THAT(BucketNames(), ElementsAre("kept", "manual"));
  // ElementsAre is exact and ordered, so this also proves that gone.txt, tmp.txt, x.txt and
  // stray.txt have no record.
  EXPECT_THAT(FilePaths(), ElementsAre("kept/copied.bin", "kept/one.txt", "manual/a.txt"));
  auto copied = test_http::Get(Meta(*service, "kept/copied.bin"));
  ASSERT_EQ(copied.status, 200) << copied.body;
  const auto meta = nlohmann::json::parse(copied.body);
  EXPECT_EQ(meta["original_name"], "unknown");
  EXPECT_EQ(meta["is_temporary"], false);
  EXPECT_EQ(test_http::Get(Meta(*service, "manual/a.txt")).status, 200);
  EXPECT_EQ(test_http::Get(Meta(*service, expired.RelativePath)).status, 404);
  EXPECT_FALSE(fs::exists(root() / expired.RelativePath));

  // The order of the start-up steps as the log shows it.
  const std::string log = service->Output();
  // find() returns the first match, so messages repeated by later passes do not disturb the
  // comparison.
  const std::size_t synced = log.find("FileSystemSyncJob DoOnce successfully executed");
  const std::size_t removed = log.find("ClearTmpJob DoOnce temporary file kept/tmp.txt removed");
  const std::size_t cleaned = log.find("ClearTmpJob DoOnce successfully executed");
  const std::size_t serving = log.find("HTTP server starting on");
  ASSERT_NE(synced, std::string::npos) << log;
  ASSERT_NE(removed, std::string::npos) << log;
  ASSERT_NE(serving, std::string::npos) << log;
  EXPECT_LT(synced, removed);
  EXPECT_LT(removed, cleaned);
  // Also covers a missing `cleaned`: npos is the largest size_t, so it cannot be less than the
  // valid `serving`.
  EXPECT_LT(cleaned, serving);
  EXPECT_THAT(log, HasSubstr("found out of sync bucket: lost; removing from metadata repo"));
  EXPECT_THAT(log, HasSubstr("found out of sync file in buckets' storage: stray.txt"));
}

TEST_F(StartupJobsTest, FailedSynchronisationIsFatal) {
  // A bucket record whose directory is a plain file cannot be read as a bucket.
  Sql("INSERT INTO bucket_metadata VALUES ('plain', now(), false)");
  // The bucket record matters: without it a plain file in the root is merely reported, like
  // stray.txt above.
  WriteWhole(root() / "plain", "a file, not a bucket");

  const Outcome outcome = RunToEnd();

  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const std::string& log = outcome.out;
  // The expected text stops after the last "failed: ", leaving the underlying cause open.
  EXPECT_THAT(log, HasSubstr("cmd - Run syncFileSystem failed: cmd - syncFileSystem DoOnce "
                             "failed: background_tasks FileSystemSyncJob DoOnce IterateBuckets "
                             "failed: "));
  EXPECT_THAT(log, HasSubstr("logLevel=fatal"));
  EXPECT_THAT(log, Not(HasSubstr("ClearTmpJob")));
  EXPECT_THAT(log, Not(HasSubstr("HTTP server starting on")));
}

TEST_F(StartupJobsTest, FailedFirstCleanupPassIsFatal) {
  MakeBucket("kept");
  // The row trigger below fires only if a row is really deleted, so an expired record is needed.
  // It must also match its file, or the synchronisation would try to delete it first.
  SaveObject(NewFileMetadata("tmp.txt", "kept", "tmp", false, true, 1));
  Sql("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'deletes refused'; "
      "END $$ LANGUAGE plpgsql; "
      "CREATE TRIGGER refuse_deletes BEFORE DELETE ON file_metadata "
      "FOR EACH ROW EXECUTE FUNCTION refuse()");

  const Outcome outcome = RunToEnd();

  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const std::string& log = outcome.out;
  // Shows that the start got past the synchronisation, so the fatal error belongs to the cleanup
  // pass.
  EXPECT_THAT(log, HasSubstr("FileSystemSyncJob DoOnce successfully executed"));
  EXPECT_THAT(log, HasSubstr("cmd - Run startBackgroundTasks failed: cmd - startBackgroundTasks "
                             "DoOnce failed: background_tasks ClearTmpJob DoOnce "
                             "IterateTmpFilesForUpdate failed: repository metadataRepo "
                             "IterateTmpFilesForUpdate callback failed: background_tasks "
                             "ClearTmpJob DoOnce Delete failed: "));
  EXPECT_THAT(log, HasSubstr("deletes refused"));
  EXPECT_THAT(log, Not(HasSubstr("HTTP server starting on")));
  // A refused record delete must leave the file too, so that the two still agree.
  EXPECT_TRUE(fs::exists(root() / "kept" / "tmp.txt"));
}

}  // namespace
}  // namespace file_storage::testing
