// The real binary killed with SIGKILL while it writes objects, then started again on the same
// database and storage root: nothing stays in the temporary directory, no half-made object is
// adopted as an "unknown" record, and every acknowledged upload is intact. The fault points
// (FS_FAULT_POINT) hold an upload right before its rename or its commit, so the test hits those
// windows every time. Two instances on one root never remove each other's live files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "tests/e2e/service_instance.hpp"
#include "tests/http/test_client.hpp"
#include "tests/jobs/jobs_fixture.hpp"

namespace file_storage::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything below `dir`, relative to it; directories end with "/".
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> entries;
  if (!fs::exists(dir))
    return entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(entry.path(), dir).string();
    entries.push_back(entry.is_directory() ? rel + "/" : rel);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class CrashTest : public JobsTest {
 protected:
  std::unique_ptr<ServiceInstance> Start(std::map<std::string, std::string> env = {}) {
    env["QUORVANTIX_STORAGE_DATABASE_DSN"] = database_->dsn();
    env["QUORVANTIX_STORAGE_STORAGE_ROOT_PATH"] = root().string();
    return std::make_unique<ServiceInstance>(env);
  }

  // A permanent upload to the service at `url`.
  static test_http::Response Upload(const std::string& url, const std::string& name,
                                    const std::string& content) {
    return test_http::Do(
        {.method = "PUT",
         .url = url + "/api/module/v1/persistent-storage",
         .form = {{.name = "file", .value = content, .file_name = name, .is_file = true}}});
  }

  // Waits (bounded) until the service's standard error reports the fault point.
  static bool WaitForFaultPoint(const ServiceInstance& service, const std::string& point) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (ReadFile(fs::path(service.dir()) / "stderr").find("fault point " + point + " reached") !=
          std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path Tmp() const { return root() / ".tmp"; }

  // The objects in the buckets, as relative paths.
  std::vector<std::string> Objects() const {
    std::vector<std::string> objects;
    for (const auto& bucket : fs::directory_iterator(root())) {
      if (!bucket.is_directory() || bucket.path().filename() == ".tmp")
        continue;
      for (const auto& object : fs::directory_iterator(bucket.path()))
        objects.push_back(fs::relative(object.path(), root()).string());
    }
    std::sort(objects.begin(), objects.end());
    return objects;
  }

  std::vector<std::string> UnknownRecords() const {
    std::vector<std::string> paths;
    for (const auto& row :
         Sql("SELECT relative_path FROM file_metadata WHERE original_name = 'unknown'"))
      paths.push_back(row[0].as<std::string>());
    return paths;
  }
};

TEST_F(CrashTest, KilledWhileUploadsAreInFlight) {
  std::mutex acked_mutex;
  std::map<std::string, std::string> acked;  // relative path -> content
  for (int round = 0; round < 3; ++round) {
    auto service = Start();
    ASSERT_TRUE(service->ready()) << service->Output();
    const std::size_t acked_before = acked.size();
    std::atomic<bool> stop{false};
    std::atomic<int> uploading{8};
    std::vector<std::thread> uploaders;
    for (int t = 0; t < 8; ++t) {
      uploaders.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(round * 100 + t));
        for (int i = 0; !stop; ++i) {
          const std::string content(64 * 1024 + random() % (512 * 1024),
                                    static_cast<char>('a' + (t + i) % 26));
          auto r = Upload(service->url(), "f" + std::to_string(t) + ".bin", content);
          if (r.status != 200) {
            --uploading;
            return;  // the service is gone
          }
          const auto meta = nlohmann::json::parse(r.body);
          std::lock_guard lock(acked_mutex);
          acked[meta["relative_path"].get<std::string>()] = content;
        }
      });
    }
    // Kill it once it is busy: some uploads acknowledged, others on their way.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(acked_mutex);
        if (acked.size() >= acked_before + 16 || uploading == 0)
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    service->Stop(SIGKILL);
    stop = true;
    for (auto& uploader : uploaders)
      uploader.join();
  }

  auto service = Start();
  ASSERT_TRUE(service->ready()) << service->Output();
  EXPECT_THAT(Tree(Tmp()), IsEmpty());
  EXPECT_THAT(UnknownRecords(), IsEmpty());
  EXPECT_EQ(Objects(), FilePaths());
  ASSERT_GE(acked.size(), 48u);
  for (const auto& [path, content] : acked) {
    EXPECT_THAT(FilePaths(), Contains(path));
    EXPECT_TRUE(ReadFile(root() / path) == content) << path;
  }
}

// The object is in place and its record not committed when the process dies: the next start
// removes the object, and the file-system synchronisation finds nothing to adopt.
TEST_F(CrashTest, ObjectsWhoseRecordNeverCommittedAreRemovedAtTheNextStart) {
  for (const std::string point : {"before-rename", "before-commit"}) {
    SCOPED_TRACE(point);
    std::jthread upload;  // joined after the service is gone, however the test ends
    auto held = Start({{"FS_FAULT_POINT", point}});
    ASSERT_TRUE(held->ready()) << held->Output();
    upload = std::jthread([url = held->url()] { Upload(url, "held.txt", "never acknowledged"); });
    ASSERT_TRUE(WaitForFaultPoint(*held, point)) << held->Output();
    EXPECT_EQ(Objects().size(), point == "before-commit" ? 1u : 0u);
    EXPECT_THAT(Tree(Tmp()), Not(IsEmpty()));
    held->Stop(SIGKILL);

    auto service = Start();
    ASSERT_TRUE(service->ready()) << service->Output();
    EXPECT_THAT(Tree(Tmp()), IsEmpty());
    EXPECT_THAT(Objects(), IsEmpty());
    EXPECT_THAT(FilePaths(), IsEmpty());
    if (point == "before-commit") {
      EXPECT_THAT(service->Output(), HasSubstr("its record was never committed"));
    }

    // The service works on: a new upload is stored and kept.
    auto r = Upload(service->url(), "after.txt", "after the crash");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string path = nlohmann::json::parse(r.body)["relative_path"];
    EXPECT_EQ(ReadFile(root() / path), "after the crash");
    service->Stop(SIGTERM);
    fs::remove(root() / path);
    Sql("DELETE FROM file_metadata");
  }
}

// A second instance starting on the same root leaves the live files of the first alone; once
// the first has died, the next start removes them.
TEST_F(CrashTest, TwoInstancesOnOneRootKeepEachOthersLiveFiles) {
  std::jthread upload;  // joined after the first instance is gone, however the test ends
  auto first = Start({{"FS_FAULT_POINT", "before-rename"}});
  ASSERT_TRUE(first->ready()) << first->Output();
  upload = std::jthread(
      [url = first->url()] { Upload(url, "live.txt", "in the first instance's hands"); });
  ASSERT_TRUE(WaitForFaultPoint(*first, "before-rename")) << first->Output();
  const std::vector<std::string> live = Tree(Tmp());
  ASSERT_THAT(live, Not(IsEmpty()));

  {
    auto second = Start();
    ASSERT_TRUE(second->ready()) << second->Output();
    EXPECT_EQ(Tree(Tmp()), live);
    auto r = Upload(second->url(), "second.txt", "stored by the second instance");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string path = nlohmann::json::parse(r.body)["relative_path"];
    EXPECT_EQ(ReadFile(root() / path), "stored by the second instance");
    // The second instance's own area is there as well, and the first's is untouched.
    for (const std::string& entry : live)
      EXPECT_THAT(Tree(Tmp()), Contains(entry));
    second->Stop(SIGTERM);
  }

  first->Stop(SIGKILL);
  auto third = Start();
  ASSERT_TRUE(third->ready()) << third->Output();
  EXPECT_THAT(Tree(Tmp()), IsEmpty());
  EXPECT_THAT(UnknownRecords(), IsEmpty());
  EXPECT_EQ(Objects(), FilePaths());
  EXPECT_EQ(FilePaths().size(), 1u);
}

}  // namespace
}  // namespace file_storage::testing
