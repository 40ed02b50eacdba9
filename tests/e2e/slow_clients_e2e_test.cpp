// Slow and idle clients of the real binary hold only their own connections: while hundreds of
// uploads trickle in a byte at a time and a thousand connections sit idle, everyone else is
// still answered.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tests/e2e/service_instance.hpp"
#include "tests/http/test_client.hpp"

namespace {

using file_storage::testing::ServiceInstance;
using namespace std::chrono_literals;

constexpr int kTricklingUploads = 200;
constexpr int kIdleConnections = 1000;
// Far above what an answer takes here, far below "never": the fault held every answer that
// needed a worker until the slow clients finished.
constexpr long kAnswerBoundSeconds = 20;

// Room for the test's own sockets; the service started afterwards inherits the limit.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, rlim_t{4 * (kTricklingUploads + kIdleConnections)});
}

TEST(SlowClientsTest, OthersAreAnsweredWhileUploadsTrickleAndConnectionsIdle) {
  FS_REQUIRE_POSTGRES();
  RaiseOpenFilesLimit();
  ServiceInstance instance;
  ASSERT_TRUE(instance.ready()) << instance.Output();
  const std::string base = instance.url();
  auto first = test_http::Do(
      {.method = "PUT",
       .url = base + "/api/module/v1/persistent-storage",
       .form = {{.name = "file", .value = "hello", .file_name = "a.txt", .is_file = true}}});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string stored = nlohmann::json::parse(first.body)["relative_path"].get<std::string>();

  std::vector<tools::UniqueFd> trickling;
  std::vector<tools::UniqueFd> idle;
  const std::string upload_head =
      "PUT /api/module/v1/persistent-storage HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000\r\n\r\n";
  for (int i = 0; i < kTricklingUploads; ++i) {
    trickling.push_back(test_http::SendOnNewConnection("127.0.0.1", instance.port(), upload_head));
    ASSERT_TRUE(trickling.back().valid());
  }
  for (int i = 0; i < kIdleConnections; ++i) {
    idle.push_back(test_http::SendOnNewConnection("127.0.0.1", instance.port(), ""));
    ASSERT_TRUE(idle.back().valid());
  }
  std::atomic<bool> stop_trickling = false;
  std::thread trickle([&] {
    while (!stop_trickling) {
      for (const tools::UniqueFd& fd : trickling)
        (void)::send(fd.get(), "-", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && !stop_trickling; ++i)
        std::this_thread::sleep_for(100ms);
    }
  });
  // Let the uploads reach the body and take whatever they are going to take.
  std::this_thread::sleep_for(1500ms);

  // Timed for the record only: the bound is the curl time-out.
  auto timed = [](const test_http::OutgoingRequest& request, const char* what) {
    auto start = std::chrono::steady_clock::now();
    auto response = test_http::Do(request);
    std::cout << what << " answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count()
              << " ms\n";
    return response;
  };
  auto health = timed({.url = base + "/api/health-check", .timeout_seconds = kAnswerBoundSeconds},
                      "health check");
  auto meta = timed({.url = base + "/api/module/v1/storage-meta/" + stored,
                     .timeout_seconds = kAnswerBoundSeconds},
                    "metadata lookup");
  auto upload = timed({.method = "PUT",
                       .url = base + "/api/module/v1/persistent-storage",
                       .form = {{.name = "file",
                                 .value = std::string(4096, 'x'),
                                 .file_name = "b.bin",
                                 .is_file = true}},
                       .timeout_seconds = kAnswerBoundSeconds},
                      "4 KiB upload");
  stop_trickling = true;
  trickle.join();

  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(meta.status, 200) << meta.error;
  EXPECT_EQ(upload.status, 200) << upload.error << upload.body;
}

}  // namespace
