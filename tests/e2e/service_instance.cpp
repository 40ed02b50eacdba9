#include "tests/e2e/service_instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "src/s3/client.hpp"
#include "src/s3/object_reader.hpp"
#include "tests/http/test_client.hpp"
#include "tools/core/unique_fd.hpp"

namespace file_storage::testing {

namespace {

std::string EnvOr(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// The service's settings of the S3 mode, pointing at the test store.
std::map<std::string, std::string> S3Settings() {
  return {{"QUORVANTIX_STORAGE_S3_ENABLED", "true"},
          {"QUORVANTIX_STORAGE_S3_ENDPOINT", EnvOr("FS_TEST_S3_ENDPOINT")},
          {"QUORVANTIX_STORAGE_S3_USER", EnvOr("FS_TEST_S3_ACCESS_KEY")},
          {"QUORVANTIX_STORAGE_S3_PASSWORD", EnvOr("FS_TEST_S3_SECRET_KEY")}};
}

// The tests' own client of the test store.
const s3::Client& TestStore() {
  static const s3::Client client = [] {
    s3::ClientOptions options;
    options.transport.endpoint = EnvOr("FS_TEST_S3_ENDPOINT");
    options.transport.credentials = {EnvOr("FS_TEST_S3_ACCESS_KEY"), EnvOr("FS_TEST_S3_SECRET_KEY"),
                                     ""};
    auto made = s3::Client::New(options);
    return made.ok() ? *made : s3::Client();
  }();
  return client;
}

std::pair<std::string, std::string> SplitRelative(const std::string& rel) {
  const std::size_t slash = rel.find('/');
  return {rel.substr(0, slash), slash == std::string::npos ? "" : rel.substr(slash + 1)};
}

}  // namespace

bool ServiceInstance::S3Mode() {
  return EnvOr("FS_E2E_STORAGE") == "s3";
}

void ServiceInstance::PutStored(const std::string& rel, const std::string& content) const {
  if (!S3Mode()) {
    const std::filesystem::path path = root_ + rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return;
  }
  const auto& ctx = tools::Context::Background();
  auto [bucket, key] = SplitRelative(rel);
  if (tools::Status made = TestStore().MakeBucket(ctx, bucket);
      !made.ok() && !s3::IsBucketExists(made.error()))
    ADD_FAILURE() << made.error().Text();
  s3::MemoryReader reader(content);
  auto put =
      TestStore().PutObject(ctx, bucket, key, reader, static_cast<std::int64_t>(content.size()));
  if (!put.ok())
    ADD_FAILURE() << put.error().Text();
}

std::optional<std::string> ServiceInstance::ReadStored(const std::string& rel) const {
  if (!S3Mode()) {
    std::ifstream in(root_ + rel, std::ios::binary);
    if (!in)
      return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  auto [bucket, key] = SplitRelative(rel);
  auto reader = TestStore().GetObject(tools::Context::Background(), bucket, key);
  if (!reader.ok())
    return std::nullopt;
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    auto n = reader->Read(buffer);
    if (!n.ok())
      return std::nullopt;
    if (*n == 0)
      return content;
    content.append(buffer, *n);
  }
}

bool ServiceInstance::StoredExists(const std::string& rel) const {
  if (!S3Mode())
    return std::filesystem::exists(root_ + rel);
  auto [bucket, key] = SplitRelative(rel);
  bool found = false;
  auto each = [&](const s3::ObjectInfo& object) {
    found = found || object.key == key || object.key.starts_with(key + "/");
    return tools::Ok();
  };
  // The key itself, or the first key below it.
  (void)TestStore().ListObjects(tools::Context::Background(), bucket,
                                {.prefix = key, .max_one_key = true}, each);
  (void)TestStore().ListObjects(tools::Context::Background(), bucket,
                                {.prefix = key + "/", .max_one_key = true}, each);
  return found;
}

std::size_t ServiceInstance::StoredObjectCount() const {
  std::size_t objects = 0;
  if (!S3Mode()) {
    for (const auto& bucket : std::filesystem::directory_iterator(root_))
      if (bucket.path().filename() != ".tmp")
        objects += static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(bucket.path()),
                          std::filesystem::directory_iterator{}));
    return objects;
  }
  const auto& ctx = tools::Context::Background();
  auto buckets = TestStore().ListBuckets(ctx);
  if (!buckets.ok()) {
    ADD_FAILURE() << buckets.error().Text();
    return 0;
  }
  // The store is shared with the tests running beside this one: an instance with a database of
  // its own counts only the buckets that database knows.
  std::set<std::string> own;
  if (db_)
    for (const auto& row : db_->Exec("SELECT name FROM bucket_metadata"))
      own.insert(row[0].as<std::string>());
  for (const s3::BucketInfo& bucket : *buckets) {
    if (db_ && !own.contains(bucket.name))
      continue;
    (void)TestStore().ListObjects(ctx, bucket.name, {}, [&](const s3::ObjectInfo&) {
      ++objects;
      return tools::Ok();
    });
  }
  return objects;
}

namespace {

// Whether this process could claim `port` against the other test processes that run at the same
// time: a lock on the port's byte of one shared file, held until the process ends (the system
// drops it then, however the process ends).
bool ClaimAcrossProcesses(int port) {
  static const int fd = ::open("/tmp/fs-e2e-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return true;  // without the file only this process's own claims count
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

// Ports below the kernel's range of ephemeral ports: a port the kernel handed out for a moment
// may be the local port of someone's outgoing connection by the time the service binds it, and
// the tests open thousands of connections side by side. Instances are started from several
// threads at once, and from test processes that run side by side, and none binds its port before
// the call returns, so a port is handed out once among all of them.
int FreePort() {
  constexpr int kFirst = 20000;
  constexpr int kLast = 32767;
  static std::mutex mu;
  static std::mt19937 random(std::random_device{}());
  static std::set<int> handed_out;
  std::uniform_int_distribution<int> pick(kFirst, kLast);
  std::lock_guard lock(mu);
  for (;;) {
    const int port = pick(random);
    if (!handed_out.insert(port).second || !ClaimAcrossProcesses(port))
      continue;
    tools::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      return port;
  }
}

ServiceInstance::ServiceInstance(const std::map<std::string, std::string>& env, int port,
                                 int stdout_fd) {
  // Instances that share a database are given its DSN; the others get one of their own.
  if (!env.contains("QUORVANTIX_STORAGE_DATABASE_DSN"))
    db_ = std::make_unique<TestDatabase>();
  char pattern[] = "/tmp/fs-e2e-XXXXXX";
  dir_ = ::mkdtemp(pattern);
  root_ = dir_ + "/data/";
  std::filesystem::create_directories(root_);
  std::ofstream(dir_ + "/config.json") << "{}";
  port_ = port != 0 ? port : FreePort();

  std::map<std::string, std::string> settings{
      {"QUORVANTIX_STORAGE_HTTP_HOST", "127.0.0.1"},
      {"QUORVANTIX_STORAGE_HTTP_PORT", std::to_string(port_)},
      {"QUORVANTIX_STORAGE_DATABASE_DSN", db_ ? db_->dsn() : std::string()},
      {"QUORVANTIX_STORAGE_STORAGE_ROOT_PATH", root_},
      {"QUORVANTIX_STORAGE_STORAGE_ASSETS_STATIC_PATH", dir_ + "/assets/"},
      {"QUORVANTIX_STORAGE_LOG_PATH", log_path()},
      {"QUORVANTIX_STORAGE_RABBIT_MQ_EXCHANGE", "e2e-http-" + std::to_string(port_)},
      {"QUORVANTIX_STORAGE_RABBIT_MQ_QUEUE", "e2e-http-" + std::to_string(port_)},
      // Nobody answers here: registration keeps retrying in the background.
      {"QUORVANTIX_STORAGE_DISCOVERY_URL", "http://127.0.0.1:" + std::to_string(FreePort())},
      // As installed: mcli, which the storage migration runs, beside the service on the search
      // path.
      {"PATH", Binary::Dir() + ":" + EnvOr("PATH")},
  };
  settings.merge(TestBrokerSettings());
  if (S3Mode())
    settings.merge(S3Settings());
  for (const auto& [k, v] : env)
    settings[k] = v;

  binary_ = std::make_unique<Binary>(dir_);
  binary_->SetStdout(stdout_fd);
  binary_->Start({"--config", dir_ + "/config.json", "run", "--migrate"}, settings);
  running_ = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (test_http::Get(url() + "/api/health-check").status == 200) {
      ready_ = true;
      return;
    }
    if (binary_->Exited())
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ServiceInstance::~ServiceInstance() {
  if (running_)
    Stop(SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ServiceInstance::Output() const {
  std::ifstream in(dir_ + "/stdout");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Outcome ServiceInstance::Stop(int signal) {
  // A reaped child's pid may belong to another process by now.
  if (!binary_->Exited())
    ::kill(binary_->pid(), signal);
  return Wait();
}

Outcome ServiceInstance::Wait() {
  running_ = false;
  return binary_->Wait();
}

}  // namespace file_storage::testing
