// Archives through the real binary started with a hard open-files limit of 1,024: trees deeper
// than the limit, and archives past the unpack limits.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/e2e/service_instance.hpp"
#include "tests/http/test_client.hpp"

namespace {

using file_storage::testing::ServiceInstance;
using nlohmann::json;
using test_http::FormPart;
namespace fs = std::filesystem;

// All tests share one service process, so what one test stores is still there for the next. Checks
// on storage therefore look at a returned path or at a count taken before the step under test, not
// at absolute totals.
class ZipApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!file_storage::testing::PostgresConfigured())
      return;
    // The service inherits a soft limit of 512 under a hard limit of 1,024 (the usual default),
    // and must raise the soft one itself.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // The limits are lowered only around the constructor, so the test process itself keeps its own
    // limits for everything that follows.
    const rlimit lowered{512, 1024};
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // With this depth setting at 0, the 2,000-level archive below is accepted by unpack.
    instance_ = new ServiceInstance(
        std::map<std::string, std::string>{{"QUORVANTIX_STORAGE_ZIP_MAX_DEPTH", "0"}});
    ::setrlimit(RLIMIT_NOFILE, &saved);  // back up: the tests run as root
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also works when the suite started no service.
    delete instance_;
    instance_ = nullptr;
  }
  void SetUp() override {
    // This has to come before the first use of instance_, which stays null when Postgres is not
    // configured.
    FS_REQUIRE_POSTGRES();
    ASSERT_TRUE(instance_->ready()) << instance_->Output();
  }

  static std::string Url(const std::string& path) { return instance_->url() + path; }

  // Writes an archive with python's zipfile: `entries` is a python expression of (name, bytes)
  // pairs. Uploads it and returns its relative path.
  static std::string UploadZip(const std::string& entries) {
    // Each call reuses this path and mode 'w' truncates it, so the file holds only the latest
    // archive.
    const std::string path = instance_->dir() + "/upload.zip";
    // The script sits inside double quotes for the shell, so `entries` has to use single quotes
    // and avoid double quotes, dollar signs and backticks. The line breaks are real ones, which
    // python needs for the nested with and for.
    const std::string cmd = "python3 -c \"import zipfile\nwith zipfile.ZipFile('" + path +
                            "', 'w', zipfile.ZIP_DEFLATED) as z:\n  for n, b in " + entries +
                            ": z.writestr(n, b)\"";
    // A function that returns a value cannot use the ASSERT macros, so failures here are recorded
    // and the helper goes on.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto r = test_http::Do(
        {.method = "PUT",
         .url = Url("/api/module/v1/persistent-storage"),
         .form = {FormPart{.name = "file", .file_name = "pack.zip", .file_path = path}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("relative_path", "");
  }

  static ServiceInstance* instance_;
};

ServiceInstance* ZipApiTest::instance_ = nullptr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ZipApiTest, RaisesItsSoftOpenFilesLimitToTheHardLimit) {
  const std::string limits = ReadFile("/proc/" + std::to_string(instance_->pid()) + "/limits");
  const std::size_t line = limits.find("Max open files");
  ASSERT_NE(line, std::string::npos) << limits;
  // The label itself contains spaces, so it is cut off by length before the rest is split on
  // whitespace. The next two fields are then the soft and the hard value.
  std::istringstream fields(limits.substr(line + std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "1024");
  EXPECT_EQ(hard, "1024");
}

TEST_F(ZipApiTest, ATreeDeeperThanTheOpenFilesLimitIsUnpackedDownloadedAndDeleted) {
  if (ServiceInstance::S3Mode())
    GTEST_SKIP() << "file-system only: the case is about descriptors held while walking a deep "
                    "directory tree, and an S3 key (at most 1,024 bytes) cannot hold 2,000 levels";
  // This is python source, spliced into both scripts so that they agree on the name. It yields
  // 2,000 * 4 + 8 = 8,008 characters, more than Linux accepts in a single path, and has more
  // levels than the 1,024 descriptors the service may hold.
  const std::string deep = "'lvl/' * 2000 + 'deep.txt'";
  const std::string rel = UploadZip("[(" + deep + ", b'at the bottom')]");
  auto unpacked =
      test_http::Do({.method = "POST", .url = Url("/api/module/v1/storage/unpack/" + rel)});
  ASSERT_EQ(unpacked.status, 200) << unpacked.body;
  const std::string dir = json::parse(unpacked.body)["relative_path"];

  auto packed = test_http::Get(Url("/api/module/v1/storage/" + dir + "?zip=true"));
  ASSERT_EQ(packed.status, 200);
  const std::string saved = instance_->dir() + "/download.zip";
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // python opens it.
  std::ofstream(saved, std::ios::binary) << packed.body;
  // Comparing the full name list also fails on extra entries, such as one for each directory.
  const std::string check = "python3 -c \"import zipfile, sys\nz = zipfile.ZipFile('" + saved +
                            "')\nsys.exit(0 if z.namelist() == [" + deep + "] and z.read(" + deep +
                            ") == b'at the bottom' else 1)\"";
  EXPECT_EQ(std::system(check.c_str()), 0) << "the download lacks the deepest file";

  auto deleted = test_http::Do({.method = "DELETE", .url = Url("/api/module/v1/storage/" + dir)});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  // Removal is checked twice, in the storage itself and through the metadata route.
  EXPECT_FALSE(instance_->StoredExists(dir));
  EXPECT_EQ(test_http::Get(Url("/api/module/v1/storage-meta/" + dir)).status, 404);
}

TEST_F(ZipApiTest, AnArchivePastALimitIsABadRequest) {
  // 8 MiB of zeros deflates to several kilobytes. To stay within a factor of 100 the archive would
  // need about 84,000 bytes, so it is far past the limit.
  const std::string rel = UploadZip("[('zeros.bin', bytes(8 << 20))]");
  // Counted after the upload, so the archive is included and any object left by the refused unpack
  // shows up as a difference.
  const std::size_t before = instance_->StoredObjectCount();
  auto refused =
      test_http::Do({.method = "POST", .url = Url("/api/module/v1/storage/unpack/" + rel)});
  ASSERT_EQ(refused.status, 400) << refused.body;
  auto body = json::parse(refused.body);
  EXPECT_EQ(body["code"], "bad request");
  EXPECT_EQ(body["message"], "archive unpacks to more than 100 times its own size");
  EXPECT_EQ(instance_->StoredObjectCount(), before);
}

}  // namespace
