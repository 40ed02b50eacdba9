// Downloads and static assets through the real binary: file responses with ranges, names that
// stay below the root, zip of a directory, the asset roots without caching, the bundle rewrite.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/service_instance.hpp"
#include "tests/http/test_client.hpp"
#include "tools/core/unique_fd.hpp"
#include "tools/types/authentication_info.hpp"

namespace {

namespace fs = std::filesystem;
using file_storage::testing::ServiceInstance;

constexpr const char* kKey = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr const char* kNoCache = "no-cache, private, max-age=0";
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(200, 'p');

void Write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class DownloadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (file_storage::testing::PostgresConfigured())
      instance_ = new ServiceInstance(
          std::map<std::string, std::string>{{"QUORVANTIX_STORAGE_YANDEX_MAPS_API_KEY", kKey}});
  }
  static void TearDownTestSuite() {
    delete instance_;
    instance_ = nullptr;
  }
  void SetUp() override {
    FS_REQUIRE_POSTGRES();
    ASSERT_TRUE(instance_->ready()) << instance_->Output();
  }

  static fs::path Root() { return instance_->storage_root(); }
  static fs::path Assets() { return fs::path(instance_->dir()) / "assets"; }
  static std::string Url(const std::string& path) { return instance_->url() + path; }

  static test_http::Response Get(const std::string& path,
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 std::string method = "GET") {
    return test_http::Do({.method = std::move(method), .url = Url(path), .headers = headers});
  }
  // A static asset: the front-end routes decode the caller's identity.
  static test_http::Response GetAsset(
      const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    tools::types::AuthenticationInfo who{7, "viewer", false};
    headers.emplace_back("Authentication", who.ToBase64());
    return Get("/api/v1/static" + path, std::move(headers));
  }

  static ServiceInstance* instance_;
};

ServiceInstance* DownloadsTest::instance_ = nullptr;

TEST_F(DownloadsTest, AStoredFileWithTypeDateRangesAndHead) {
  instance_->PutStored("bucket1/a.png", kPng);
  auto r = Get("/api/module/v1/storage/bucket1/a.png");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, kPng);
  EXPECT_EQ(r.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.headers.Get("Last-Modified").empty());

  auto part = Get("/api/module/v1/storage/bucket1/a.png", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, kPng.substr(0, 10));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 0-9/208");

  auto head = Get("/api/module/v1/storage/bucket1/a.png", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "208");
  EXPECT_TRUE(head.body.empty());

  auto same = Get("/api/module/v1/storage/bucket1/a.png",
                  {{"If-Modified-Since", r.headers.Get("Last-Modified")}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
}

// A pattern of `size` bytes that tells where each byte sits.
std::string Pattern(std::size_t size, unsigned salt = 131) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * salt + i / 4093) & 0xff);
  return out;
}

// Larger than the pieces a stored object is read in: every piece arrives, in order, and a range
// ends where it was asked to, wherever that is in a piece.
TEST_F(DownloadsTest, ALargeFileArrivesWholeAndInRanges) {
  const std::string big = Pattern((9 << 20) + 7);
  instance_->PutStored("bucket1/big.bin", big);
  auto r = Get("/api/module/v1/storage/bucket1/big.bin");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(r.body == big) << r.body.size();
  struct Case {
    std::string range;
    std::size_t from;
    std::size_t length;
  };
  const std::size_t mid = (4 << 20) - 10;
  for (const Case& c : std::vector<Case>{
           {"bytes=" + std::to_string(mid) + "-" + std::to_string(mid + 99), mid, 100},
           {"bytes=1000-" + std::to_string((5 << 20) + 16), 1000, (5 << 20) + 17 - 1000},
           {"bytes=-3000000", big.size() - 3000000, 3000000},
           {"bytes=" + std::to_string(7 << 20) + "-", 7 << 20, big.size() - (7 << 20)}}) {
    SCOPED_TRACE(c.range);
    auto part = Get("/api/module/v1/storage/bucket1/big.bin", {{"Range", c.range}});
    ASSERT_EQ(part.status, 206) << part.error;
    EXPECT_EQ(part.body.size(), c.length);
    EXPECT_TRUE(part.body == big.substr(c.from, c.length)) << "the bytes differ from the range";
  }
}

// Bytes of the files the process holds open that have no name: its spool files.
std::uint64_t UnnamedFileBytes(int pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0)
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// Appends what arrives on `fd` to `got` until `enough` holds or the peer closes (or a minute
// passes without a byte).
template <class Enough>
void ReceiveUntil(int fd, std::string& got, Enough enough) {
  char buf[64 << 10];
  while (!enough()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1)
      return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// A large object goes out as it is read: while the client has taken only its first bytes the
// service holds no copy of it on disk, and then every byte arrives.
TEST_F(DownloadsTest, ALargeObjectStreamsOutWithoutASpooledCopy) {
  std::string big(64 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>((i * 167 + i / 65521) & 0xff);
  instance_->PutStored("bucket1/large.bin", big);
  const tools::UniqueFd conn = test_http::SendOnNewConnection(
      "127.0.0.1", instance_->port(),
      "GET /api/module/v1/storage/bucket1/large.bin HTTP/1.1\r\nHost: x\r\nConnection: "
      "close\r\n\r\n");
  ASSERT_TRUE(conn.valid());
  std::string got;
  ReceiveUntil(conn.get(), got, [&] {
    const auto end = got.find("\r\n\r\n");
    return end != std::string::npos && got.size() > end + 4;
  });
  const auto header_end = got.find("\r\n\r\n");
  ASSERT_NE(header_end, std::string::npos) << got;
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 200 ") << got.substr(0, header_end);
  EXPECT_LT(UnnamedFileBytes(instance_->pid()), 16u << 20) << "the object was spooled";
  ReceiveUntil(conn.get(), got, [] { return false; });
  const std::string body = got.substr(header_end + 4);
  EXPECT_EQ(body.size(), big.size());
  EXPECT_TRUE(body == big) << "the body differs from the object";
}

// A TCP relay between a service and the test store that acts on the service's requests: the
// first request whose head holds the watched text is held until `before` ran (which may replace
// the object), and with `cut_after` its connection is closed once that many bytes of answers
// went back after it, as a store that drops a connection would. Counts the connections that
// carried a watched request and are still open.
class StoreRelay {
 public:
  StoreRelay() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    const std::string store =
        std::getenv("FS_TEST_S3_ENDPOINT") ? std::getenv("FS_TEST_S3_ENDPOINT") : "";
    store_port_ = std::atoi(store.substr(store.rfind(':') + 1).c_str());
    acceptor_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }
  ~StoreRelay() {
    acceptor_.request_stop();
    if (acceptor_.joinable())
      acceptor_.join();
    const std::lock_guard lock(mutex_);
    relays_.clear();  // each stops and joins
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  void Watch(std::string text, std::function<void()> before, std::uint64_t cut_after = UINT64_MAX) {
    watched_ = std::move(text);
    before_ = std::move(before);
    cut_after_ = cut_after;
  }
  int seen() const { return seen_; }
  int open_watched() const { return open_watched_; }

 private:
  void Accept(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1)
        continue;
      tools::UniqueFd service(::accept(listener_.get(), nullptr, nullptr));
      tools::UniqueFd store(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(store_port_));
      if (!service.valid() ||
          ::connect(store.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        continue;
      const std::lock_guard lock(mutex_);
      relays_.emplace_back([this, service = std::move(service), store = std::move(store)](
                               std::stop_token stop) { Relay(stop, service.get(), store.get()); });
    }
  }

  void Relay(const std::stop_token& stop, int service, int store) {
    bool watched = false;
    std::uint64_t answered = 0;  // bytes back since the watched request
    char buf[64 << 10];
    while (!stop.stop_requested()) {
      pollfd p[2] = {{service, POLLIN, 0}, {store, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0)
        continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(service, buf, sizeof buf, 0);
        if (n <= 0)
          break;
        if (!watched && !watched_.empty() &&
            std::string_view(buf, static_cast<std::size_t>(n)).find(watched_) !=
                std::string_view::npos &&
            seen_++ == 0) {
          watched = true;
          ++open_watched_;
          if (before_)
            before_();
        }
        if (::send(store, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
          break;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(store, buf, sizeof buf, 0);
        if (n <= 0)
          break;
        std::size_t pass = static_cast<std::size_t>(n);
        if (watched)
          pass = static_cast<std::size_t>(std::min<std::uint64_t>(pass, cut_after_ - answered));
        answered += watched ? pass : 0;
        if (pass > 0 && ::send(service, buf, pass, MSG_NOSIGNAL) != static_cast<ssize_t>(pass))
          break;
        if (watched && answered >= cut_after_)
          break;
      }
    }
    // The service sees its store connection end here.
    ::shutdown(service, SHUT_RDWR);
    if (watched)
      --open_watched_;
  }

  tools::UniqueFd listener_;
  int port_ = 0;
  int store_port_ = 0;
  std::string watched_;
  std::function<void()> before_;
  std::uint64_t cut_after_ = UINT64_MAX;
  std::atomic<int> seen_{0};
  std::atomic<int> open_watched_{0};
  std::mutex mutex_;
  std::vector<std::jthread> relays_;  // guarded by mutex_
  std::jthread acceptor_;
};

// The whole log of an instance so far.
std::string LogOf(const ServiceInstance& service) {
  std::ifstream in(service.log_path());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to a minute for `done`.
template <class Done>
bool WaitFor(Done done) {
  for (int i = 0; i < 600 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return done();
}

// An S3-mode instance whose store requests go through `relay`.
std::unique_ptr<ServiceInstance> BehindRelay(const StoreRelay& relay) {
  return std::make_unique<ServiceInstance>(
      std::map<std::string, std::string>{{"QUORVANTIX_STORAGE_S3_ENDPOINT", relay.endpoint()}});
}

// A client that leaves in the middle of an answer: the store's answer it was streamed from is
// aborted and its connection closed (not kept paused, not put back for another request), and the
// service goes on serving.
TEST_F(DownloadsTest, AClientThatLeavesMidDownloadEndsTheStoreTransfer) {
  if (!ServiceInstance::S3Mode())
    GTEST_SKIP() << "the store's transfers are those of the S3 mode";
  StoreRelay relay;
  auto service = BehindRelay(relay);
  ASSERT_TRUE(service->ready()) << service->Output();
  const std::string big = Pattern(48 << 20);
  service->PutStored("bucket1/left.bin", big);
  relay.Watch("GET /bucket1/left.bin", nullptr);
  tools::UniqueFd conn = test_http::SendOnNewConnection(
      "127.0.0.1", service->port(),
      "GET /api/module/v1/storage/bucket1/left.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(conn.valid());
  std::string got;
  ReceiveUntil(conn.get(), got, [&] { return got.size() > (2 << 20); });
  ASSERT_GT(got.size(), 2u << 20);
  ASSERT_EQ(relay.open_watched(), 1) << "the download's store request was not seen";
  conn = tools::UniqueFd();
  // The front closes an idle connection after 30 s: a connection put back in the pool would
  // still be open long after the wait below ends.
  for (int i = 0; i < 150 && relay.open_watched() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(relay.open_watched(), 0) << "the store transfer outlived its client";
  auto again = test_http::Do({.url = service->url() + "/api/module/v1/storage/bucket1/left.bin",
                              .headers = {{"Range", "bytes=0-99"}},
                              .timeout_seconds = 60});
  EXPECT_EQ(again.status, 206) << again.error;
  EXPECT_TRUE(again.body == big.substr(0, 100));
}

// The store fails in the middle of an answer (the object was replaced, so the version looked
// up is gone; or the connection drops): the answer is cut short, never completed with bytes of
// another version, and the log says why.
TEST_F(DownloadsTest, AStoreFailureMidDownloadCutsTheAnswerShort) {
  if (!ServiceInstance::S3Mode())
    GTEST_SKIP() << "the store's failures are those of the S3 mode";
  const std::string first = Pattern(6 << 20, 131);
  const std::string second = Pattern(6 << 20, 37);
  struct Case {
    const char* name;
    std::string range;
    std::string watched;  // the store request that fails
    bool replace;         // else the connection drops
    std::string expect_logged;
  };
  // Two ranges are two store requests: the second asks for the version the first one read.
  const std::string second_range = "Range: bytes=" + std::to_string(4 << 20) + "-";
  for (const Case& c :
       std::vector<Case>{{"replaced between the ranges", "bytes=0-3145727,4194304-5242879",
                          second_range, true, "PreconditionFailed"},
                         {"the store drops the connection", "", "GET /bucket1/failing.bin", false,
                          "cut short"}}) {
    SCOPED_TRACE(c.name);
    StoreRelay relay;
    auto service = BehindRelay(relay);
    ASSERT_TRUE(service->ready()) << service->Output();
    service->PutStored("bucket1/failing.bin", first);
    if (c.replace)
      relay.Watch(c.watched, [&] { service->PutStored("bucket1/failing.bin", second); });
    else
      relay.Watch(c.watched, nullptr, 2 << 20);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.range.empty())
      headers.emplace_back("Range", c.range);
    auto r = test_http::Do({.url = service->url() + "/api/module/v1/storage/bucket1/failing.bin",
                            .headers = headers,
                            .timeout_seconds = 120});
    EXPECT_EQ(relay.seen(), 1) << "the failing store request was not made";
    EXPECT_FALSE(r.error.empty()) << "a cut answer was taken as complete";
    const std::size_t announced =
        std::strtoull(r.headers.Get("Content-Length").c_str(), nullptr, 10);
    EXPECT_LT(r.body.size(), announced);
    // Whatever arrived is of the first version only: not even the start of the second range
    // as the new version has it.
    EXPECT_EQ(r.body.find(second.substr(4 << 20, 4096)), std::string::npos);
    if (c.range.empty())
      EXPECT_TRUE(r.body == first.substr(0, r.body.size()));
    else
      EXPECT_NE(r.body.find(first.substr(0, 3 << 20)), std::string::npos)
          << "the first range did not arrive whole";
    EXPECT_TRUE(WaitFor([&] {
      const std::string log = LogOf(*service);
      return log.find("cut short") != std::string::npos &&
             log.find(c.expect_logged) != std::string::npos;
    })) << LogOf(*service);
  }
}

TEST_F(DownloadsTest, SeveralRangesComeAsMultipartByteranges) {
  instance_->PutStored("bucket1/digits.txt", "0123456789");
  auto r = Get("/api/module/v1/storage/bucket1/digits.txt", {{"Range", "bytes=0-1,8-9"}});
  ASSERT_EQ(r.status, 206);
  std::string ctype = r.headers.Get("Content-Type");
  ASSERT_EQ(ctype.rfind("multipart/byteranges; boundary=", 0), 0u) << ctype;
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  EXPECT_EQ(r.body, "--" + boundary +
                        "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\n01\r\n--" +
                        boundary +
                        "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\n89\r\n--" +
                        boundary + "--\r\n");

  auto beyond = Get("/api/module/v1/storage/bucket1/digits.txt", {{"Range", "bytes=10-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.Get("Content-Range"), "bytes */10");
}

TEST_F(DownloadsTest, AMissingFileIsABare404OnBothRoutes) {
  for (std::string path :
       {"/api/module/v1/storage/bucket1/missing.png", "/api/v1/storage/bucket1/missing.png"}) {
    SCOPED_TRACE(path);
    tools::types::AuthenticationInfo who{7, "viewer", false};
    auto r = Get(path, {{"Authentication", who.ToBase64()}});
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(DownloadsTest, ClimbingNamesStayBelowTheRoot) {
  instance_->PutStored("etc/passwd", "inside the storage root");
  std::string answer = test_http::RawExchange(
      "127.0.0.1", instance_->port(),
      "GET /api/module/v1/storage/bucket1/../../etc/passwd HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\ninside the storage root"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("root:"), std::string::npos);
}

// Files are named by the path decoded once more as a query component; keys of the S3 mode are
// taken as the router decoded them, so any key (with "+", "%", spaces) can be asked for.
TEST_F(DownloadsTest, NamesAreDecodedOnceMoreAsQueryComponents) {
  const bool s3 = ServiceInstance::S3Mode();
  instance_->PutStored("bucket1/a b.txt", "with a space");
  instance_->PutStored("bucket1/a+b.txt", "with a plus");
  auto r = Get("/api/module/v1/storage/bucket1/a%2Bb.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, s3 ? "with a plus" : "with a space");
  auto spaced = Get("/api/module/v1/storage/bucket1/a%20b.txt");
  EXPECT_EQ(spaced.status, 200);
  EXPECT_EQ(spaced.body, "with a space");
  instance_->PutStored("bucket1/100%.txt", "per cent");
  auto bad = Get("/api/module/v1/storage/bucket1/100%25.txt");
  EXPECT_EQ(bad.status, s3 ? 200 : 500);
  EXPECT_EQ(bad.body, s3 ? "per cent" : "");
}

TEST_F(DownloadsTest, ADirectoryComesAsAZipArchiveThatUnzipLists) {
  instance_->PutStored("bucket1/dir/a.txt", "ay");
  instance_->PutStored("bucket1/dir/sub/b.txt", "bee");
  auto r = Get("/api/module/v1/storage/bucket1/dir?zip=true");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/zip");
  const fs::path saved = fs::path(instance_->dir()) / "dir.zip";
  Write(saved, r.body);
  std::string listing;
  std::unique_ptr<FILE, int (*)(FILE*)> unzip(
      ::popen(("unzip -l " + saved.string() + " 2>&1").c_str(), "r"), &::pclose);
  ASSERT_NE(unzip, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, unzip.get()) != nullptr)
    listing += buf;
  EXPECT_NE(listing.find(" a.txt\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" sub/b.txt\n"), std::string::npos) << listing;
  // The archive was built in an unnamed file: no file is left in the temporary directory (the
  // lock files of the processes' areas aside).
  if (fs::exists(Root() / ".tmp")) {
    for (const auto& entry : fs::recursive_directory_iterator(Root() / ".tmp"))
      EXPECT_TRUE(entry.is_directory() || entry.path().extension() == ".lock") << entry.path();
  }

  // A name with nothing at it or below it is no directory to pack.
  auto nothing = Get("/api/module/v1/storage/bucket1/di?zip=true");
  EXPECT_EQ(nothing.status, 404);
  EXPECT_TRUE(nothing.body.empty());

  auto maybe = Get("/api/module/v1/storage/bucket1/dir?zip=maybe");
  EXPECT_EQ(maybe.status, 500);
  EXPECT_TRUE(maybe.body.empty());
}

TEST_F(DownloadsTest, StaticAssetsComeFromTheThemeFirstWithoutCaching) {
  Write(Root() / "themes" / "global" / "index.html", "<p>theme</p>");
  Write(Assets() / "index.html", "<p>assets</p>");
  Write(Assets() / "app.css", "body{}");
  const std::pair<std::string, std::string> later{"If-Modified-Since",
                                                  "Fri, 01 Jan 2100 00:00:00 GMT"};

  auto theme = GetAsset("/index.html", {later});
  EXPECT_EQ(theme.status, 200);
  EXPECT_EQ(theme.body, "<p>theme</p>");
  EXPECT_EQ(theme.headers.Get("Cache-Control"), kNoCache);
  EXPECT_EQ(theme.headers.Get("Content-Type"), "text/html; charset=utf-8");

  auto asset = GetAsset("/app.css", {later});
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, "body{}");
  EXPECT_EQ(asset.headers.Get("Cache-Control"), kNoCache);

  auto missing = GetAsset("/nothing.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.Get("Cache-Control"), kNoCache);
  EXPECT_TRUE(missing.body.empty());
}

TEST_F(DownloadsTest, TheMapBundleGetsTheConfiguredKeyOnlyWithAMapConfig) {
  const std::string bundle = R"(!function(){var e="API_KEY";load(e)}();)";
  Write(Assets() / "map" / "bundle.js", bundle);
  Write(Assets() / "map" / "config.json", R"({"type":"yandex_map"})");
  Write(Assets() / "plain" / "bundle.js", bundle);
  Write(Assets() / "other" / "bundle.js", bundle);
  Write(Assets() / "other" / "config.json", R"({"type":"google_map"})");

  auto map = GetAsset("/map/bundle.js");
  const std::string rewritten = std::string(R"(!function(){var e=")") + kKey + R"(";load(e)}();)";
  EXPECT_EQ(map.status, 200);
  EXPECT_EQ(map.body, rewritten);
  EXPECT_EQ(map.headers.Get("Content-Length"), std::to_string(rewritten.size()));
  EXPECT_EQ(map.headers.Get("Content-Type"), "text/javascript; charset=utf-8");

  for (std::string path : {"/plain/bundle.js", "/other/bundle.js"}) {
    SCOPED_TRACE(path);
    auto same = GetAsset(path);
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.body, bundle);
  }
}

// A NUL byte in a path, from the router's decoding (%00) or the downloads' second one (%2500),
// names nothing: the stored file must not be served under the NUL-free prefix of the name (with
// the type of the whole name), nor a directory at a shorter prefix packed as an archive.
TEST_F(DownloadsTest, APathHoldingNulIsNotFoundOnEveryDownloadRoute) {
  instance_->PutStored("bucket1/nul.txt", "stored as text");
  Write(Assets() / "js" / "app.js", "console.log(1)");
  tools::types::AuthenticationInfo who{7, "viewer", false};
  const std::vector<std::pair<std::string, std::string>> auth{{"Authentication", who.ToBase64()}};
  const struct {
    std::string route;
    std::string dir;   // a directory below the route's root
    std::string file;  // a file in it
  } routes[] = {{"/api/module/v1/storage", "bucket1", "nul.txt"},
                {"/api/v1/storage", "bucket1", "nul.txt"},
                {"/api/v1/static", "js", "app.js"}};
  for (const auto& route : routes) {
    ASSERT_EQ(Get(route.route + "/" + route.dir + "/" + route.file, auth).status, 200);
    for (const std::string nul : {"%00", "%2500"}) {
      const std::string paths[] = {
          "/" + route.dir + "/" + route.file + nul + ".html",
          "/" + route.dir + "/" + route.file + nul + ".svg",
          "/" + route.dir + nul + ".zip/" + route.file,
          "/" + route.dir + nul + "/" + route.file + "?zip=true",
          "/" + route.dir + "/" + nul + "?zip=true",
      };
      for (const std::string& path : paths) {
        for (const std::string method : {"GET", "HEAD"}) {
          SCOPED_TRACE(method + " " + route.route + path);
          auto r = Get(route.route + path, auth, method);
          EXPECT_EQ(r.status, 404) << r.error;
          EXPECT_TRUE(r.body.empty());
          EXPECT_EQ(r.headers.Get("Content-Type"), "");
        }
      }
    }
  }
}

// The routes that take a relative path of a record answer "not found" for a path holding NUL,
// whatever the operation would do with a missing path, and touch nothing. They decode the path
// once (%2500 is the name "%00" there, which holds no NUL).
TEST_F(DownloadsTest, ARelativePathHoldingNulIsNotFoundOnEveryStorageRoute) {
  auto put = test_http::Do(
      {.method = "PUT",
       .url = Url("/api/module/v1/persistent-storage"),
       .form = {{.name = "file", .value = "kept", .file_name = "kept.txt", .is_file = true}}});
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string rel = nlohmann::json::parse(put.body)["relative_path"];
  const std::string bucket = rel.substr(0, rel.find('/'));
  const std::string name = rel.substr(rel.find('/') + 1);
  tools::types::AuthenticationInfo who{7, "viewer", false};
  const struct {
    std::string method;
    std::string route;
    std::string body;
  } routes[] = {
      {"GET", "/api/module/v1/storage-meta/", ""},
      {"GET", "/api/v1/storage-meta/", ""},
      {"DELETE", "/api/module/v1/storage/", ""},
      {"POST", "/api/module/v1/storage/unpack/", ""},
      {"POST", "/api/module/v1/storage/move-to-static/",
       R"({"bucket_name":"static","file_name":"moved.txt"})"},
      {"POST", "/api/module/v1/storage/save-to-bucket/", ""},
      {"POST", "/api/module/v1/storage/make-permanent/", ""},
      {"POST", "/api/module/v1/storage/make-temporary/", R"({"timeToLiveNanoseconds":0})"},
  };
  for (const auto& route : routes) {
    for (const std::string& path :
         {rel + "%00.html", bucket + "%00/" + name, bucket + "/" + name + "%00"}) {
      SCOPED_TRACE(route.method + " " + route.route + path);
      auto r = test_http::Do(
          {.method = route.method,
           .url = Url(route.route + path),
           .headers = {{"Authentication", who.ToBase64()}, {"Content-Type", "application/json"}},
           .body = route.body});
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_NE(r.body.find("fileInfo not found"), std::string::npos) << r.body;
    }
  }
  auto meta = Get("/api/module/v1/storage-meta/" + rel);
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(nlohmann::json::parse(meta.body)["is_temporary"], false);
  EXPECT_EQ(Get("/api/module/v1/storage/" + rel).body, "kept");
}

}  // namespace
