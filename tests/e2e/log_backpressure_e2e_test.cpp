// A log reader that stops reading (standard output piped to a stalled collector) costs only the
// records of that output: requests keep being answered, the log file keeps every record, the
// drops are counted and reported once the pipe moves again, and a stop still ends the process.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/service_instance.hpp"
#include "tests/http/test_client.hpp"
#include "tests/logging/read_until.hpp"

namespace {

using namespace std::chrono_literals;
using file_storage::testing::ServiceInstance;

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

// One keep-alive connection: libcurl reuses it for every request made through this handle.
class Connection {
 public:
  Connection() : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
    // A frozen server fails the request instead of holding the test.
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 10L);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { curl_easy_cleanup(curl_); }

  // The status, or 0 when no answer came.
  long Get(const std::string& url) {
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(curl_) != CURLE_OK)
      return 0;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  CURL* curl_;
};

// Standard output of the service: a pipe whose read end the test holds and reads only when it
// says so.
struct StdoutPipe {
  StdoutPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
    EXPECT_EQ(::fcntl(read_end, F_SETFL, O_NONBLOCK), 0);
  }
  ~StdoutPipe() {
    ::close(write_end);
    ::close(read_end);
  }
  // Whether a writer would block: every buffer of the pipe is taken.
  bool Full() const {
    pollfd p{write_end, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  int read_end = -1;
  int write_end = -1;
};

// Uploads a small permanent file and returns its relative path ("" on failure).
std::string Upload(const ServiceInstance& service, const std::string& name) {
  auto r =
      test_http::Do({.method = "PUT",
                     .url = service.url() + "/api/module/v1/persistent-storage",
                     .form = {test_http::FormPart{
                         .name = "file", .value = "hello", .file_name = name, .is_file = true}}});
  EXPECT_EQ(r.status, 200) << r.error << r.body;
  auto meta = nlohmann::json::parse(r.body, nullptr, false);
  return meta.is_object() ? meta.value("relative_path", "") : "";
}

std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls the log file until it holds `count` copies of `needle`, or `limit` passes.
std::size_t WaitForRecords(const std::string& path, const std::string& needle, std::size_t count,
                           std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t found = 0;
  while ((found = CountOf(ReadFile(path), needle)) < count &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  return found;
}

// The value of log_records_dropped_total for `output` in the service's scrape (-1: none).
long DroppedInScrape(const ServiceInstance& service, const std::string& output) {
  const std::string body = test_http::Get(service.url() + "/metrics_v2").body;
  std::smatch m;
  const std::regex sample("log_records_dropped_total\\{output=\"" + output +
                          "\",service=\"file-storage\"\\} (\\d+)");
  return std::regex_search(body, m, sample) ? std::stol(m[1]) : -1;
}

// Waits at most `limit` for the process to end by itself.
bool EndsWithin(ServiceInstance& service, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!service.Exited()) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(LogBackPressureTest, AStalledStdoutReaderCostsOnlyItsOwnRecords) {
  FS_REQUIRE_POSTGRES();
  StdoutPipe out;
  ServiceInstance service({}, 0, out.write_end);
  ASSERT_TRUE(service.ready());

  const std::string download = service.url() + "/api/module/v1/storage/" + Upload(service, "a.txt");
  const std::string health = service.url() + "/api/health-check";
  // About 290 bytes a record: the downloads alone are far more than the pipe and the 4 MiB
  // queue of standard output hold.
  constexpr int kConnections = 4;
  constexpr int kDownloadsEach = 5000;
  constexpr int kHealthChecksEach = 7500;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&] {
      Connection connection;
      for (int i = 0; i < std::max(kHealthChecksEach, kDownloadsEach); ++i) {
        if (i < kHealthChecksEach && connection.Get(health) != 200)
          ++failures;
        if (i < kDownloadsEach && connection.Get(download) != 200)
          ++failures;
      }
    });
  }
  for (auto& client : clients)
    client.join();
  EXPECT_EQ(failures.load(), 0);

  // With standard output stalled and its queue full, everything still answers.
  ASSERT_TRUE(out.Full());
  EXPECT_EQ(test_http::Get(health).status, 200);
  EXPECT_EQ(test_http::Get(download).status, 200);
  constexpr int kUploads = 3;
  for (int i = 0; i < kUploads; ++i)
    EXPECT_NE(Upload(service, "after-" + std::to_string(i) + ".txt"), "");

  // The file gets every request record.
  const std::size_t downloads = kConnections * kDownloadsEach + 1;
  const std::string download_record =
      "incoming request | StatusCode=200 | Method=GET | Path=/api/module/v1/storage/";
  const std::string upload_record =
      "incoming request | StatusCode=200 | Method=PUT | Path=/api/module/v1/persistent-storage";
  EXPECT_EQ(WaitForRecords(service.log_path(), download_record, downloads, 60s), downloads);
  EXPECT_EQ(WaitForRecords(service.log_path(), upload_record, kUploads + 1, 60s), kUploads + 1u);
  EXPECT_EQ(DroppedInScrape(service, service.log_path()), 0);

  // Once the pipe is read again, the count of what it missed follows.
  const std::string report_end = " log records dropped for stdout\" ";
  const std::string drained = tools::logging::testing::ReadUntil(out.read_end, report_end, 60s);
  const std::size_t report_at = drained.find(report_end);
  ASSERT_NE(report_at, std::string::npos) << drained.size() << " bytes read";
  const std::size_t line_start = drained.rfind('\n', report_at) + 1;
  const std::string line = drained.substr(line_start, drained.find('\n', report_at) - line_start);
  std::smatch report;
  ASSERT_TRUE(std::regex_search(
      line, report,
      std::regex(
          R"(logLevel=warning message="(\d+) log records dropped for stdout" .*serviceName=file-storage )")))
      << line;
  const long reported = std::stol(report[1]);
  const std::size_t downloads_seen = CountOf(drained.substr(0, line_start), download_record);
  EXPECT_LT(downloads_seen, downloads);
  EXPECT_GE(downloads_seen + static_cast<std::size_t>(reported), downloads)
      << "every download record missing from standard output is counted";
  EXPECT_GE(DroppedInScrape(service, "stdout"), reported);
}

TEST(LogBackPressureTest, AStopEndsTheProcessWhileNobodyReadsStandardOutput) {
  FS_REQUIRE_POSTGRES();
  StdoutPipe out;
  ASSERT_GT(::fcntl(out.write_end, F_SETPIPE_SZ, 4096), 0);  // the smallest pipe fills at once
  ServiceInstance service({}, 0, out.write_end);
  ASSERT_TRUE(service.ready());

  const std::string download = service.url() + "/api/module/v1/storage/" + Upload(service, "a.txt");
  Connection connection;
  for (int i = 0; i < 1000 && !out.Full(); ++i)
    ASSERT_EQ(connection.Get(download), 200);
  ASSERT_TRUE(out.Full());

  ::kill(service.pid(), SIGTERM);
  // The stop hooks take at most 15 s and the last flush gives up on the pipe within seconds.
  const bool ended = EndsWithin(service, 40s);
  EXPECT_TRUE(ended) << "the process waits for a reader that never comes";
  if (ended) {
    EXPECT_EQ(service.Wait().status, 0);
  }
}

}  // namespace
