// The download routes on the real toolkit server: what only a connection can show.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "src/api/http/downloads/download_handler.hpp"
#include "src/repository/fs_repo.hpp"
#include "tests/http/test_client.hpp"
#include "tests/http/test_server.hpp"
#include "tests/storage/temp_root.hpp"

namespace file_storage::api::http {
namespace {

namespace fs = std::filesystem;

// server_ is declared last, so it is destroyed first, and the router, use case and store behind
// its callbacks outlive it. It is also started last, once the route is registered.
class DownloadServerTest : public ::testing::Test {
 protected:
  DownloadServerTest()
      : repo_(temp_.root().string()), storage_(usecases::Downloads::Stores{repo_}, repo_, "") {
    auto group = router_.Group("/api/module/v1");
    RouteStorageHandler("/storage", group, storage_);
    // Served as the service serves them: downloads of files on the I/O thread.
    server_ = std::make_unique<test_http::RunningServer>(
        [this](tools::http::Request& r, tools::http::ResponseWriter& w) {
          router_.ServeHTTP(r, w);
        },
        tools::http::ServerOptions{
            .place = [this](const tools::http::Request& r) { return router_.PlaceOf(r); }});
  }

  std::string Url(const std::string& path) {
    return server_->url() + "/api/module/v1/storage" + path;
  }

  file_storage::testing::TempRoot temp_;
  repository::FileSystemRepo repo_;
  usecases::Downloads storage_;
  tools::http::Router router_;
  std::unique_ptr<test_http::RunningServer> server_;
};

TEST_F(DownloadServerTest, AClientLeavingDuringADownloadDoesNotStopTheServer) {
  fs::create_directories(temp_.root() / "b1");
  // The inner function runs first because resize_file needs an existing file. 256 << 20 is
  // 268,435,456 bytes, far more than socket buffers usually hold, so the server is still sending
  // when the client leaves.
  fs::resize_file(
      [&] {
        file_storage::testing::WriteWhole(temp_.root() / "b1" / "big.bin", "");
        return temp_.root() / "b1" / "big.bin";
      }(),
      256 << 20);
  file_storage::testing::WriteWhole(temp_.root() / "b1" / "small.txt", "still here");

  for (int round = 0; round < 3; ++round) {
    // A raw socket gives the test control over when the connection is dropped, in the middle of a
    // response.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "GET /api/module/v1/storage/b1/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buf[4096];
    // One read of at most 4096 bytes shows that the response has begun and leaves nearly all of it
    // unread.
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);
    // Closing with unread data resets the connection under the server's sendfile.
    ::close(fd);
  }

  // Writing to a reset connection can raise SIGPIPE, whose default action ends the process, so a
  // normal answer on a new connection shows that the server came through all three rounds.
  auto r = test_http::Get(Url("/b1/small.txt"));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "still here");
}

TEST_F(DownloadServerTest, ALargeFileArrivesWholeAndARangeFromItsMiddle) {
  std::string content;
  // The numbers 0 to 299999 with their commas give 1,988,890 bytes, so the range below starts near
  // the middle. The text changes along the file, so a wrong offset would show.
  for (int i = 0; i < 300000; ++i)
    content += std::to_string(i) + ",";
  file_storage::testing::WriteWhole(temp_.root() / "b1" / "numbers.csv", content);
  auto whole = test_http::Get(Url("/b1/numbers.csv"));
  ASSERT_EQ(whole.status, 200) << whole.error;
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.headers.Get("Content-Length"), std::to_string(content.size()));

  auto part = test_http::Do(
      {.url = Url("/b1/numbers.csv"), .headers = {{"Range", "bytes=1000000-1000099"}}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, content.substr(1000000, 100));
}

TEST_F(DownloadServerTest, ManyRangesAreAnsweredWithTheWholeFile) {
  std::string content;
  // Stops at 100,004 bytes, beyond the last offset asked for below, 3 * 29999 = 89997, so no range
  // falls outside the file.
  for (int i = 0; content.size() < 100000; ++i)
    content += std::to_string(i) + ",";
  file_storage::testing::WriteWhole(temp_.root() / "b1" / "numbers.csv", content);

  // Every second byte up to 400: 200 ranges still come as 200 parts.
  std::string some = "bytes=";
  for (int i = 0; i < 200; ++i)
    some += (i == 0 ? "" : ",") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  auto parts = test_http::Do({.url = Url("/b1/numbers.csv"), .headers = {{"Range", some}}});
  ASSERT_EQ(parts.status, 206) << parts.error;
  EXPECT_EQ(parts.headers.Get("Content-Length"), std::to_string(parts.body.size()));
  std::size_t count = 0;
  // Each part carries its own Content-Range line, and the file holds just digits and commas, so
  // counting this text counts the parts.
  for (auto at = parts.body.find("Content-Range: bytes "); at != std::string::npos;
       at = parts.body.find("Content-Range: bytes ", at + 1))
    ++count;
  EXPECT_EQ(count, 200u);

  // Tens of thousands of one-byte ranges: the whole file once, not a flood of parts.
  std::string many = "bytes=";
  // These ranges ask for 30,000 of the 100,004 bytes, so their summed length stays below the
  // file's size; it is having so many parts that rules out a multipart answer. The header runs to
  // over 350,000 characters, which the server must accept for the 200 to come.
  for (int i = 0; i < 30000; ++i)
    many += (i == 0 ? "" : ",") + std::to_string(3 * i) + "-" + std::to_string(3 * i);
  auto whole = test_http::Do({.url = Url("/b1/numbers.csv"), .headers = {{"Range", many}}});
  ASSERT_EQ(whole.status, 200) << whole.error;
  EXPECT_EQ(whole.body, content);
}

}  // namespace
}  // namespace file_storage::api::http
