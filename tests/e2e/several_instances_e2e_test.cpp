// Three instances of the real binary on one database and one store, as behind a load balancer:
// they migrate together at start-up, make one new bucket between them when the only system
// bucket is full, count claims that arrive through different instances exactly, and run their
// start-up cleanup passes at once without removing anything twice.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "src/s3/client.hpp"
#include "tests/e2e/service_instance.hpp"
#include "tests/http/test_client.hpp"

namespace file_storage::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

enum class StorageMode { kFileSystem, kS3 };

std::string PrintMode(const ::testing::TestParamInfo<StorageMode>& info) {
  return info.param == StorageMode::kS3 ? "S3" : "FileSystem";
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The database, the storage root and, in S3 mode, the test S3 store that the instances share.
class SharedStorage {
 public:
  explicit SharedStorage(StorageMode mode) : mode_(mode) {
    char pattern[] = "/tmp/fs-e2e-shared-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    root_ = dir_ + "/data/";
    fs::create_directories(root_);
    if (mode_ == StorageMode::kS3) {
      s3::ClientOptions options;
      options.transport.endpoint = Env("FS_TEST_S3_ENDPOINT");
      options.transport.credentials = {Env("FS_TEST_S3_ACCESS_KEY"), Env("FS_TEST_S3_SECRET_KEY"),
                                       ""};
      auto client = s3::Client::New(options);
      EXPECT_TRUE(client.ok()) << client.error().Text();
      if (client.ok())
        store_ = *client;
    }
  }
  ~SharedStorage() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const TestDatabase& database() const { return database_; }

  // What points an instance at the shared database and store. Everything else (port, log
  // file, temporary files below the root's own area) stays the instance's own.
  std::map<std::string, std::string> Settings() const {
    std::map<std::string, std::string> settings{
        {"QUORVANTIX_STORAGE_DATABASE_DSN", database_.dsn()},
        {"QUORVANTIX_STORAGE_STORAGE_ROOT_PATH", root_},
    };
    if (mode_ == StorageMode::kS3) {
      settings["QUORVANTIX_STORAGE_S3_ENABLED"] = "true";
      settings["QUORVANTIX_STORAGE_S3_ENDPOINT"] = Env("FS_TEST_S3_ENDPOINT");
      settings["QUORVANTIX_STORAGE_S3_USER"] = Env("FS_TEST_S3_ACCESS_KEY");
      settings["QUORVANTIX_STORAGE_S3_PASSWORD"] = Env("FS_TEST_S3_SECRET_KEY");
    }
    return settings;
  }

  // A bucket in the store (no record).
  void MakeBucket(const std::string& bucket) const {
    if (mode_ == StorageMode::kFileSystem) {
      fs::create_directories(fs::path(root_) / bucket);
      return;
    }
    tools::Status made = store_.MakeBucket(tools::Context(), bucket);
    EXPECT_TRUE(made.ok()) << made.error().Text();
  }

  // An object in the store (no record).
  void PutObject(const std::string& bucket, const std::string& name,
                 const std::string& content) const {
    if (mode_ == StorageMode::kFileSystem) {
      std::ofstream(fs::path(root_) / bucket / name) << content;
      return;
    }
    s3::MemoryReader reader(content);
    auto put = store_.PutObject(tools::Context(), bucket, name, reader,
                                static_cast<std::int64_t>(content.size()));
    EXPECT_TRUE(put.ok()) << put.error().Text();
  }

  bool Exists(const std::string& relative_path) const {
    if (mode_ == StorageMode::kFileSystem)
      return fs::exists(fs::path(root_) / relative_path);
    const std::size_t slash = relative_path.find('/');
    return store_
        .StatObject(tools::Context(), relative_path.substr(0, slash),
                    relative_path.substr(slash + 1))
        .ok();
  }

 private:
  StorageMode mode_;
  TestDatabase database_;
  std::string dir_;
  std::string root_;
  s3::Client store_;
};

class SeveralInstancesTest : public ::testing::TestWithParam<StorageMode> {
 protected:
  static constexpr int kInstances = 3;
  // A system bucket takes new objects while it holds fewer records than this.
  static constexpr int kMaxBucketLen = 65535;

  void SetUp() override {
    FS_REQUIRE_POSTGRES();
    if (GetParam() == StorageMode::kS3 && Env("FS_TEST_S3_ENDPOINT").empty()) {
      if (ServicesRequired())
        FAIL() << "FS_TEST_S3_ENDPOINT is not set: source the services.env of scripts/services.sh";
      GTEST_SKIP() << "FS_TEST_S3_ENDPOINT is not set; run the tests through ./dev test";
    }
    storage_ = std::make_unique<SharedStorage>(GetParam());
  }

  // Starts the three instances at the same moment and waits until all of them serve.
  void StartAll() {
    instances_.clear();
    instances_.resize(kInstances);
    {
      std::vector<std::jthread> starting;
      for (int i = 0; i < kInstances; ++i)
        starting.emplace_back(
            [&, i] { instances_[i] = std::make_unique<ServiceInstance>(storage_->Settings()); });
    }
    for (const auto& instance : instances_)
      ASSERT_TRUE(instance->ready()) << instance->Output();
  }

  // Stops every instance (keeping what they logged in logs_).
  void StopAll() {
    for (auto& instance : instances_) {
      const Outcome outcome = instance->Stop(SIGTERM);
      EXPECT_EQ(outcome.status, 0) << instance->Output();
      logs_.push_back(instance->Output());
    }
    instances_.clear();
  }

  // What the running instances logged so far, and the stopped ones.
  std::vector<std::string> Logs() const {
    std::vector<std::string> logs = logs_;
    for (const auto& instance : instances_)
      logs.push_back(instance->Output());
    return logs;
  }

  // The error records of every instance, for the message of a failed expectation.
  std::string ErrorRecords() const {
    std::string out;
    for (const std::string& log : Logs()) {
      std::istringstream lines(log);
      for (std::string line; std::getline(lines, line);)
        if (line.find("logLevel=error") != std::string::npos)
          out += line + "\n";
    }
    return out;
  }

  std::size_t CountInLogs(const std::string& text) const {
    std::size_t count = 0;
    for (const std::string& log : Logs())
      for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
  }

  // Runs `call(instance, i)` on `per_instance` threads per instance, all released at once.
  void AllAtOnce(int per_instance, const std::function<void(const ServiceInstance&, int)>& call) {
    std::barrier start(kInstances * per_instance);
    std::vector<std::jthread> threads;
    for (const auto& instance : instances_)
      for (int i = 0; i < per_instance; ++i)
        threads.emplace_back([&, i, service = instance.get()] {
          start.arrive_and_wait();
          call(*service, i);
        });
  }

  static test_http::Response Upload(const ServiceInstance& service, const std::string& content) {
    return test_http::Do(
        {.method = "PUT",
         .url = service.url() + "/api/module/v1/persistent-storage",
         .form = {{.name = "file", .value = content, .file_name = "upload.txt", .is_file = true}}});
  }

  std::int64_t Count(const std::string& sql) const {
    return storage_->database().Query<std::int64_t>(sql);
  }

  std::unique_ptr<SharedStorage> storage_;
  std::vector<std::unique_ptr<ServiceInstance>> instances_;
  std::vector<std::string> logs_;
};

TEST_P(SeveralInstancesTest, ShareOneDatabaseAndOneStore) {
  // All three migrate the empty database at once: each migration runs once.
  StartAll();
  const auto migrations = Count("SELECT count(*) FROM migrations");
  EXPECT_EQ(Count("SELECT count(*) FROM migrations WHERE state = 'success'"), migrations);
  EXPECT_EQ(CountInLogs("Migration Complete"), static_cast<std::size_t>(migrations));

  // The only system bucket is full when uploads arrive through every instance at once.
  // Bucket names of this run: the test store outlives it.
  const std::string run = std::to_string(::getpid());
  const std::string full = "full-" + run;
  storage_->MakeBucket(full);
  storage_->database().Exec("INSERT INTO bucket_metadata VALUES ('" + full + "', now(), false)");
  storage_->database().Exec(
      "INSERT INTO file_metadata (relative_path, name, bucket_name, is_directory, num_usages) "
      "SELECT '" +
      full + "/filler-' || g, 'filler-' || g, '" + full + "', false, 0 FROM generate_series(1, " +
      std::to_string(kMaxBucketLen) + ") g");
  constexpr int kUploadsPerInstance = 8;
  std::mutex mu;
  std::vector<test_http::Response> uploads;
  AllAtOnce(kUploadsPerInstance, [&](const ServiceInstance& service, int i) {
    test_http::Response r = Upload(service, "upload " + std::to_string(i));
    std::lock_guard lock(mu);
    uploads.push_back(std::move(r));
  });
  std::set<std::string> buckets;
  for (const auto& r : uploads) {
    ASSERT_EQ(r.status, 200) << r.body << "\n" << ErrorRecords();
    const json meta = json::parse(r.body);
    buckets.insert(meta["bucket_name"].get<std::string>());
    EXPECT_TRUE(storage_->Exists(meta["relative_path"])) << meta["relative_path"];
  }
  EXPECT_EQ(buckets.size(), 1u) << "one new bucket between all instances";
  EXPECT_FALSE(buckets.contains(full));
  EXPECT_EQ(Count("SELECT count(*) FROM bucket_metadata"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata WHERE bucket_name <> '" + full + "'"),
            kInstances * kUploadsPerInstance);
  // The fillers have no objects: the next start's synchronisation would only remove them.
  storage_->database().Exec("DELETE FROM file_metadata WHERE bucket_name = '" + full + "'");

  // Claims and releases of one file through all instances at once are all counted.
  const test_http::Response shared = Upload(*instances_[0], "shared");
  ASSERT_EQ(shared.status, 200) << shared.body;
  const std::string rel = json::parse(shared.body)["relative_path"];
  const std::string usages =
      "SELECT num_usages FROM file_metadata WHERE relative_path = '" + rel + "'";
  constexpr int kClaimsPerInstance = 5;
  AllAtOnce(kClaimsPerInstance, [&](const ServiceInstance& service, int) {
    auto r = test_http::Do(
        {.method = "POST", .url = service.url() + "/api/module/v1/storage/make-permanent/" + rel});
    EXPECT_EQ(r.status, 200) << r.body;
  });
  EXPECT_EQ(Count(usages), kInstances * kClaimsPerInstance);
  AllAtOnce(kClaimsPerInstance, [&](const ServiceInstance& service, int i) {
    if (&service == instances_[0].get() && i == 0)
      return;  // one claim stays
    auto r =
        test_http::Do({.method = "DELETE", .url = service.url() + "/api/module/v1/storage/" + rel});
    EXPECT_EQ(r.status, 200) << r.body;
  });
  EXPECT_EQ(Count(usages), 1);
  EXPECT_TRUE(storage_->Exists(rel));
  ASSERT_EQ(test_http::Do(
                {.method = "DELETE", .url = instances_[1]->url() + "/api/module/v1/storage/" + rel})
                .status,
            200);
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata WHERE relative_path = '" + rel + "'"), 0);
  EXPECT_FALSE(storage_->Exists(rel));

  // Expired temporary files, removed by the start-up cleanup passes of three instances that
  // start together: each object once, and no errors.
  StopAll();
  const std::string expiring = "expiring-" + run;
  constexpr int kExpired = 200;
  storage_->MakeBucket(expiring);
  storage_->database().Exec("INSERT INTO bucket_metadata VALUES ('" + expiring + "', now(), true)");
  std::vector<std::string> expired;
  for (int i = 0; i < kExpired; ++i) {
    const std::string name = "tmp-" + std::to_string(i) + ".txt";
    storage_->PutObject(expiring, name, "expired " + std::to_string(i));
    expired.push_back(expiring + "/" + name);
  }
  storage_->database().Exec(
      "INSERT INTO file_metadata (relative_path, create_date, name, original_name, bucket_name, "
      "is_directory, is_temporary, time_to_live_ns, num_usages) SELECT '" +
      expiring +
      "/tmp-' || g || '.txt', now() - interval '1 day', 'tmp-' || g || '.txt', "
      "'tmp.txt', '" +
      expiring + "', false, true, 60000000000, 0 FROM generate_series(0, " +
      std::to_string(kExpired - 1) + ") g");

  StartAll();
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata WHERE bucket_name = '" + expiring + "'"), 0);
  for (const std::string& path : expired) {
    EXPECT_FALSE(storage_->Exists(path)) << path;
    EXPECT_EQ(
        CountInLogs("background_tasks ClearTmpJob DoOnce temporary file " + path + " removed"), 1u)
        << path;
  }
  StopAll();
  for (const std::string& log : Logs()) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      // The server's own record of its graceful stop is the one error every stop writes.
      if (line.find("cmd - startServer ListenAndServe failed: http: Server closed") !=
          std::string::npos)
        continue;
      // Nobody answers at the discovery address of test instances: the registration keeps
      // retrying, and says so.
      if (line.find("tools discovery_client ") != std::string::npos ||
          line.find("discovery_service ") != std::string::npos)
        continue;
      EXPECT_EQ(line.find("logLevel=error"), std::string::npos) << line;
      EXPECT_EQ(line.find("logLevel=fatal"), std::string::npos) << line;
    }
  }
}

// The storage modes the instances run in.
INSTANTIATE_TEST_SUITE_P(StorageModes, SeveralInstancesTest,
                         ::testing::Values(StorageMode::kFileSystem, StorageMode::kS3), PrintMode);

}  // namespace
}  // namespace file_storage::testing
