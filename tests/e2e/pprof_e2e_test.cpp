// The debug routes of the real binary (pprof.enabled): profiles read back by google-pprof, the
// threads' stacks, symbol lookups, the one-at-a-time CPU profile, the dashboard's WebSocket
// stream, the pages in a headless browser, and a 404 for every debug route when disabled.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/e2e/service_instance.hpp"
#include "tests/http/test_client.hpp"

namespace {

using file_storage::testing::ServiceInstance;
using nlohmann::json;
using namespace std::chrono_literals;

// Starts real service processes and checks their debug routes from the outside, over HTTP, raw
// sockets, shell commands and a browser script. The two fixture suites each share one instance
// with these settings among their tests, so a test must leave the service usable for the next one.
// The disabled and release tests start instances of their own, since they need other settings or
// another binary. The socket helpers return whatever arrived, even after a timeout, and leave it
// to the tests to judge the content. Work that the service finishes in its own time, such as log
// records or a profile starting, is polled for with a bound.
const std::map<std::string, std::string> kEnabled{{"QUORVANTIX_STORAGE_PPROF_ENABLED", "true"}};

// An unset variable reads as an empty string, because building a std::string from a null pointer
// is undefined.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

struct CommandResult {
  // Stays -1 when the pipe could not be opened, and is also -1 when the shell was ended by a
  // signal, so a check for 0 covers both.
  int status = -1;
  std::string out;
};

// Runs a shell command and returns its exit status and standard output.
CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return r;
  char buf[4096];
  // fread returns 0 at the end of the output, which ends the loop. Appending with the length keeps
  // any NUL bytes.
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
    r.out.append(buf, n);
  // pclose waits for the shell, so it comes after the output is drained; closing earlier could cut
  // off a command that is still writing. It returns a wait status, not an exit code: exit code 3
  // usually arrives as 768, and WEXITSTATUS turns it back into 3.
  int wstatus = ::pclose(pipe);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

// The stream is a temporary, closed at the end of its statement, so the data is flushed before a
// command is given the path. Binary mode keeps the profile's bytes unchanged, and a file of the
// same name is overwritten.
std::string SaveTemp(const std::string& dir, const std::string& name, const std::string& data) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// Reads until `done` holds for what arrived, the peer closes or `limit` passes.
template <class Done>
std::string ReadUntil(int fd, Done done, std::chrono::milliseconds limit) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the first read, so a caller that already has enough never waits
  // on the socket.
  while (!done(got)) {
    // The time left is worked out anew for each round, so the limit bounds the whole call and not
    // each read. With a limit of 100 ms and data after 60 ms, the next poll gets at most 40 ms.
    // Less than a whole millisecond left rounds to 0 and ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms)
      break;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A timeout (0) and an error (negative) both end the read without a report; the caller sees
    // only the bytes that came before.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      break;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A WebSocket client speaking just enough of the protocol to count the server's text frames.
struct WebSocketClient {
  tools::UniqueFd fd;
  // Status line and headers without the closing blank line, or everything received if that blank
  // line never came.
  std::string handshake;
  std::string rest;  // bytes after the handshake answer

  // Reports no failure itself: callers look for the status, such as 101 or 404, in the handshake.
  // The server may send its first frames together with the answer, so bytes past the blank line
  // are kept for Frames.
  static WebSocketClient Open(int port, const std::string& path = "/debug/dashboard/ws") {
    WebSocketClient c;
    // The key is fixed, and the accept value the server derives from it is not checked.
    c.fd = test_http::SendOnNewConnection(
        "127.0.0.1", port,
        "GET " + path +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string got = ReadUntil(
        c.fd.get(), [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; },
        10s);
    auto end = got.find("\r\n\r\n");
    c.handshake = got.substr(0, end);
    // The check is needed because npos + 4 wraps around to 3, which would take part of an
    // incomplete answer for frame data.
    if (end != std::string::npos)
      c.rest = got.substr(end + 4);
    return c;
  }

  // Text frames (payloads) received within `limit`, until `count` arrived.
  std::vector<std::string> Frames(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<std::string> frames;
    // Parses the whole buffer from its start on every call, so a frame that was cut off last time
    // needs no saved state. Clearing the list first keeps earlier frames from being counted twice.
    auto parse = [&](const std::string& s) {
      frames.clear();
      std::size_t at = 0;
      while (at + 2 <= s.size()) {
        // The low seven bits of the second byte hold the length; the top bit is the mask flag,
        // which is dropped because servers send unmasked frames.
        std::size_t len = static_cast<unsigned char>(s[at + 1]) & 0x7f;
        std::size_t head = 2;
        // The value 126 means that the real length follows in two bytes, high byte first. Bytes
        // 0x01 0x2c give 1 * 256 + 44 = 300, and with a 4-byte head the next frame starts 304
        // bytes further on.
        if (len == 126) {
          if (at + 4 > s.size())
            break;
          len =
              (static_cast<unsigned char>(s[at + 2]) << 8) | static_cast<unsigned char>(s[at + 3]);
          head = 4;
        }
        // The payload has not fully arrived: stop here and let the next call, with more bytes, try
        // this frame again.
        if (at + head + len > s.size())
          break;
        // The low four bits are the opcode, and 1 is text. Other frames, such as pings, are not
        // collected but are still stepped over below.
        if ((static_cast<unsigned char>(s[at]) & 0x0f) == 1)
          frames.push_back(s.substr(at + head, len));
        at += head + len;
      }
      return frames.size() >= count;
    };
    // ReadUntil passes only the bytes it read itself, so the leftovers of the handshake are put in
    // front each time. Bytes read here are not put back into `rest`, so this is meant for one call
    // per client.
    std::string got =
        rest + ReadUntil(
                   fd.get(), [&](const std::string& s) { return parse(rest + s); }, limit);
    // Leaves `frames` filled from the complete buffer. When the limit passed first there may be
    // fewer than `count`, so callers check the size.
    parse(got);
    return frames;
  }
};

// Holds one service instance for a whole suite, as starting one is slow. The pointer is static and
// inherited, but the suite hooks run once for each suite, so BrowserTest gets a fresh instance
// after this suite's own is deleted.
class PprofTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a configured database the pointer stays null.
    if (file_storage::testing::PostgresConfigured())
      instance_ = new ServiceInstance(kEnabled);
  }
  static void TearDownTestSuite() {
    delete instance_;
    instance_ = nullptr;
  }
  void SetUp() override {
    // Must come before the next line, which would otherwise dereference a null instance when no
    // database is configured.
    FS_REQUIRE_POSTGRES();
    ASSERT_TRUE(instance_->ready()) << instance_->Output();
  }
  static std::string Url(const std::string& path) { return instance_->url() + path; }

  static ServiceInstance* instance_;
};

ServiceInstance* PprofTest::instance_ = nullptr;

// Shows that something is absent from the log and the metrics, so each absence is paired with a
// check that the same source does hold other requests.
TEST_F(PprofTest, ProfilerRoutesRunNoMiddleware) {
  auto index = test_http::Get(Url("/debug/pprof/"));
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("profile?seconds=30"), std::string::npos);
  EXPECT_EQ(test_http::Get(Url("/debug/pprof/threads")).status, 200);
  // A request that ran the chain is logged; then no line names the profiler's paths.
  test_http::Get(Url("/api/module/v1/storage-meta/after-the-profiler"));
  ASSERT_TRUE(std::filesystem::exists(instance_->log_path()));
  auto logged = [&] {
    std::ifstream in(instance_->log_path());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // The record may reach the file after the response reached the client, so the file is read again
  // up to 100 times, 20 ms apart, or about 2 seconds.
  for (int i = 0; i < 100 && logged().find("after-the-profiler") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  std::string log = logged();
  // Without this marker an empty or late log would pass the next check and prove nothing.
  ASSERT_NE(log.find("after-the-profiler"), std::string::npos);
  EXPECT_EQ(log.find("Path=/debug/"), std::string::npos);
  auto metrics = test_http::Get(Url("/metrics_v2")).body;
  EXPECT_NE(metrics.find("http_requests_total"), std::string::npos);
  EXPECT_EQ(metrics.find("path=\"/debug/"), std::string::npos);
}

TEST_F(PprofTest, CommandLineIsTheProcesssOwn) {
  auto r = test_http::Get(Url("/debug/pprof/cmdline"));
  ASSERT_EQ(r.status, 200);
  // Arguments are separated by NUL bytes with none after the last. The NULs are added as
  // characters because one inside a literal would end the string there. The binary's own path
  // comes earlier and is not compared.
  EXPECT_TRUE(
      r.body.ends_with(instance_->dir() + "/config.json" + '\0' + "run" + '\0' + "--migrate"))
      << r.body;
}

TEST_F(PprofTest, UnavailableProfilesAnswer501SayingWhy) {
  for (const char* name : {"trace", "block", "mutex", "threadcreate"}) {
    auto r = test_http::Get(Url(std::string("/debug/pprof/") + name));
    EXPECT_EQ(r.status, 501) << name;
    // The length asks for an explanation, not just a short status phrase.
    EXPECT_GT(r.body.size(), 40u) << name;
  }
}

TEST_F(PprofTest, StacksOfEveryThreadAreSymbolizedAndLookedUpAgain) {
  auto threads = test_http::Get(Url("/debug/pprof/threads"));
  ASSERT_EQ(threads.status, 200);
  auto stacks = test_http::Get(Url("/debug/pprof/goroutine"));
  ASSERT_EQ(stacks.status, 200);
  // Every thread has a section; the main thread waits in the stop coordinator.
  std::smatch count;
  ASSERT_TRUE(std::regex_search(stacks.body, count, std::regex(R"(^threads: (\d+))")));
  std::size_t sections = 0;
  // The leading newline and the space after "thread" keep the "threads: N" header from being
  // counted. Moving on by one character makes the next search go past the current hit.
  for (std::size_t at = 0; (at = stacks.body.find("\nthread ", at)) != std::string::npos; ++at)
    ++sections;
  EXPECT_EQ(sections, std::stoul(count[1]));
  EXPECT_GE(sections, 3u);
  // Threads are listed by name: the HTTP server's event loops run in Asio.
  std::smatch io;
  // Group 1 takes the unbroken run of frame lines under the first such thread, so the Asio name
  // must come from that thread's stack and not from a later section.
  ASSERT_TRUE(std::regex_search(stacks.body, io,
                                std::regex(R"(thread \d+ "http-io"[^\n]*\n((  #[^\n]*\n)+))")))
      << stacks.body.substr(0, 4000);
  EXPECT_NE(io[1].str().find("boost::asio::"), std::string::npos) << io[1];
  std::smatch frame;
  ASSERT_TRUE(std::regex_search(
      stacks.body, frame, std::regex(R"(#\d+ (0x[0-9a-f]+) tools::shutdown::Coordinator::Wait)")))
      << stacks.body.substr(0, 4000);

  // The address of that frame, and one nobody knows, looked up as profile clients do.
  auto known = frame[1].str();
  // Addresses are joined by "+" in the body, so this asks for two.
  auto looked_up =
      test_http::Do({.method = "POST", .url = Url("/debug/pprof/symbol"), .body = known + "+0x1"});
  ASSERT_EQ(looked_up.status, 200);
  // The 1 does not count the matches: the GET below sends no address and gets the same line.
  EXPECT_EQ(looked_up.body.substr(0, 15), "num_symbols: 1\n");
  EXPECT_NE(looked_up.body.find(known + " tools::shutdown::Coordinator::Wait"), std::string::npos)
      << looked_up.body;
  // An unknown address is left out of the answer. The space after "0x1" matters, as a known
  // address such as 0x1f00 would otherwise match.
  EXPECT_EQ(looked_up.body.find("0x1 "), std::string::npos) << looked_up.body;
  EXPECT_EQ(test_http::Get(Url("/debug/pprof/symbol")).body, "num_symbols: 1\n");
}

TEST_F(PprofTest, BadProfileDurationsAre400) {
  // Zero, negative, non-numeric and fractional values are refused, so "2.5" must not be cut down
  // to 2. 3601 is too long, while the next test relies on 600 being accepted.
  for (const char* seconds : {"0", "-1", "abc", "2.5", "3601"}) {
    auto r = test_http::Get(Url(std::string("/debug/pprof/profile?seconds=") + seconds));
    EXPECT_EQ(r.status, 400) << seconds;
  }
}

TEST_F(PprofTest, OneCpuProfileAtATimeAndALeavingClientEndsIt) {
  // A raw connection returns at once and can be closed midway, where an ordinary Get would wait
  // for the whole profile.
  auto first = test_http::SendOnNewConnection(
      "127.0.0.1", instance_->port(),
      "GET /debug/pprof/profile?seconds=600 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(first.valid());
  // The profile runs on a thread of its own, named while it runs.
  bool running = false;
  // Waits up to about 5 seconds, plus request time, for the first profile to start. Without this
  // the second request could win the slot, and the 409 would go to the first.
  for (int i = 0; i < 500 && !running; ++i) {
    running =
        test_http::Get(Url("/debug/pprof/threads")).body.find(" cpu-profile ") != std::string::npos;
    if (!running)
      std::this_thread::sleep_for(10ms);
  }
  // On failure the message shows what the first connection was answered: the condition never
  // holds, so everything arriving within 100 ms is collected.
  ASSERT_TRUE(running) << ReadUntil(
      first.get(), [](const std::string&) { return false; }, 100ms);
  auto busy = test_http::Get(Url("/debug/pprof/profile?seconds=1"));
  ASSERT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "Could not enable CPU profiling: cpu profiling already in use\n");
  // The health check is not held up meanwhile.
  EXPECT_EQ(test_http::Get(Url("/api/health-check")).status, 200);

  first = tools::UniqueFd();  // the client leaves
  test_http::Response next;
  // The service needs a moment to notice the closed connection, so 409 is retried for up to 100
  // rounds with 50 ms pauses. If leaving did not end the profile, its 600 seconds would outlast
  // the loop and the status check would fail.
  for (int i = 0; i < 100; ++i) {
    next = test_http::Get(Url("/debug/pprof/profile?seconds=1"));
    if (next.status != 409)
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(next.body.empty());
}

TEST_F(PprofTest, DashboardStreamsFramesAndAStalledClientHoldsUpNobody) {
  // Nothing is read from this client after its handshake, and it stays connected to the end of the
  // test, so the other client's frames and the health check are served beside it.
  auto stalled = WebSocketClient::Open(instance_->port());
  ASSERT_NE(stalled.handshake.find("HTTP/1.1 101"), std::string::npos) << stalled.handshake;
  auto reader = WebSocketClient::Open(instance_->port());
  ASSERT_NE(reader.handshake.find("HTTP/1.1 101"), std::string::npos) << reader.handshake;
  auto frames = reader.Frames(3, 15s);
  ASSERT_GE(frames.size(), 3u);
  // Malformed JSON throws here and fails the test. The size check above guarantees that there is a
  // last frame.
  auto frame = json::parse(frames.back());
  for (const char* key : {"t", "rss", "cpu", "heap", "threads", "fds", "rps", "latency", "workers",
                          "db", "log_drops"})
    EXPECT_TRUE(frame.contains(key)) << key << " " << frames.back();
  EXPECT_GT(frame["rss"].get<double>(), 0);
  EXPECT_GE(frame["threads"].get<int>(), 3);
  EXPECT_TRUE(frame["rps"].contains("2xx"));
  EXPECT_EQ(test_http::Get(Url("/api/health-check")).status, 200);

  // Without an upgrade the stream is refused, and the page is served from the binary.
  EXPECT_EQ(test_http::Get(Url("/debug/dashboard/ws")).status, 400);
  auto page = test_http::Get(Url("/debug/dashboard/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("uPlot.iife.min.js"), std::string::npos);
  EXPECT_EQ(test_http::Get(Url("/debug/dashboard/uPlot.iife.min.js")).status, 200);
}

// The pages in Debian's Chromium; screenshots are kept under build/.../test-artifacts.
class BrowserTest : public PprofTest {
 protected:
  // Returns a discarded value when the output holds no valid JSON, so callers must test
  // is_discarded before reading fields. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  json RunPage(const std::string& mode) {
    std::string artefacts = Env("FS_BINARY_DIR") + "/test-artifacts";
    std::filesystem::create_directories(artefacts);
    std::string command = "NODE_PATH='" + Env("FS_SOURCE_DIR") +
                          "/.local/web/node_modules' node '" + Env("FS_SOURCE_DIR") +
                          "/tests/browser/pages.mjs' " + mode + " '" + instance_->url() + "' '" +
                          artefacts + "' 2>&1";
    auto r = RunCommand(command);
    EXPECT_EQ(r.status, 0) << r.out;
    // The result is the last line; what the browser printed before it is only for failures.
    const auto start = r.out.rfind("\n{");
    auto result =
        json::parse(r.out.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
    EXPECT_FALSE(result.is_discarded()) << r.out;
    EXPECT_TRUE(std::filesystem::exists(artefacts + "/" + mode + ".png"));
    if (!result.is_discarded()) {
      // The key must be present as well as empty, since a missing one reads as null and differs
      // from an empty array.
      EXPECT_EQ(result["outside"], json::array()) << r.out;
    }
    return result;
  }
};

TEST_F(BrowserTest, DashboardPlotsReceiveDataOverTheWebSocket) {
  auto result = RunPage("dashboard");
  ASSERT_FALSE(result.is_discarded());
  EXPECT_GE(result["frames"].get<int>(), 3);
  EXPECT_GE(result["points"].get<int>(), 3);
  // An exact count: adding or removing a canvas on the page means changing this number.
  EXPECT_EQ(result["canvases"].get<int>(), 8);
  EXPECT_GT(result["last"]["rss"].get<double>(), 0);
}

TEST_F(BrowserTest, SwaggerShowsBothDescriptionsAndTriesTheHealthCheck) {
  auto result = RunPage("swagger");
  ASSERT_FALSE(result.is_discarded());
  EXPECT_EQ(result["descriptions"].size(), 2u);
  ASSERT_EQ(result["titles"].size(), 2u);
  EXPECT_NE(result["titles"][0].get<std::string>().find("file-storage: every route"),
            std::string::npos);
  EXPECT_NE(result["titles"][1].get<std::string>().find("Platform template service"),
            std::string::npos);
  EXPECT_EQ(result["status"], "200");
  // The answer is JSON text inside a JSON string, so it is parsed a second time. Comparing parsed
  // values ignores spacing and key order, but the version is pinned and must follow the service's.
  auto answer = json::parse(result["answer"].get<std::string>(), nullptr, false);
  EXPECT_EQ(answer, json::parse(R"({"version":"1.20.2","success":1})"));
}

// Starts the service without the pprof setting, so this also checks that the routes are off by
// default. A new debug route has to be added to the list by hand. The stream is tried separately
// with a real upgrade request.
TEST(PprofDisabledTest, EveryDebugRouteAnswers404) {
  FS_REQUIRE_POSTGRES();
  ServiceInstance instance;
  ASSERT_TRUE(instance.ready()) << instance.Output();
  for (const char* path :
       {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile?seconds=1",
        "/debug/pprof/symbol", "/debug/pprof/heap", "/debug/pprof/allocs", "/debug/pprof/threads",
        "/debug/pprof/goroutine", "/debug/pprof/trace", "/debug/pprof/block", "/debug/pprof/mutex",
        "/debug/pprof/threadcreate", "/debug/dashboard/", "/debug/dashboard/uPlot.iife.min.js"}) {
    auto r = test_http::Get(instance.url() + path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found") << path;
  }
  EXPECT_EQ(test_http::Do(
                {.method = "POST", .url = instance.url() + "/debug/pprof/symbol", .body = "0x1"})
                .status,
            404);
  auto ws = WebSocketClient::Open(instance.port());
  EXPECT_NE(ws.handshake.find("HTTP/1.1 404"), std::string::npos) << ws.handshake;
}

// CPU and heap profiles need a binary with tcmalloc and without sanitizers: the Release build
// (`./dev build`, which `./dev test` makes too).
TEST(PprofReleaseTest, GooglePprofReadsTheServedCpuAndHeapProfiles) {
  FS_REQUIRE_POSTGRES();
  const std::string release_dir = Env("FS_SOURCE_DIR") + "/build/release";
  const std::string binary = release_dir + "/src/app/file-storage";
  ASSERT_TRUE(std::filesystem::exists(binary))
      << binary << " is missing: build it with ./dev build (./dev test does)";
  // The instance starts its process inside its constructor, so the variable is changed only around
  // that line. It is put back before the readiness check, which may leave the test early.
  const std::string own_dir = Env("FS_BINARY_DIR");
  ::setenv("FS_BINARY_DIR", release_dir.c_str(), 1);
  auto env = kEnabled;
  // tcmalloc reads this at start-up, so it has to be in the process's environment. It sets the
  // average number of bytes allocated between two samples, here about one sample for every 4 KiB.
  env["TCMALLOC_SAMPLE_PARAMETER"] = "4096";
  ServiceInstance instance(env);
  ::setenv("FS_BINARY_DIR", own_dir.c_str(), 1);
  ASSERT_TRUE(instance.ready()) << instance.Output();
  const std::string url = instance.url();

  // Work for the profiles to see: uploads while the CPU profile runs.
  test_http::Response cpu;
  // The request blocks for the length of the profile, so it gets its own thread while this one
  // makes load. `cpu` may be read only after the join. Nothing before the join may return early,
  // as destroying a running thread object ends the test program.
  std::thread profile([&] { cpu = test_http::Get(url + "/debug/pprof/profile?seconds=2"); });
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    test_http::Do({.method = "PUT",
                   .url = url + "/api/module/v1/persistent-storage",
                   .form = {test_http::FormPart{.name = "file",
                                                .value = std::string(64 * 1024, 'x'),
                                                .file_name = "a.bin",
                                                .is_file = true}}});
  }
  profile.join();
  ASSERT_EQ(cpu.status, 200) << cpu.body;
  // The binary is passed along with the profile so that google-pprof can turn addresses into
  // names.
  auto cpu_text = RunCommand("google-pprof --text '" + binary + "' '" +
                             SaveTemp(instance.dir(), "cpu.prof", cpu.body) + "' 2>&1");
  EXPECT_EQ(cpu_text.status, 0) << cpu_text.out;
  std::smatch samples;
  ASSERT_TRUE(std::regex_search(cpu_text.out, samples, std::regex(R"(Total: (\d+) samples)")))
      << cpu_text.out;
  // A readable but empty profile would also exit with 0, so the sample count is checked too.
  EXPECT_GT(std::stoi(samples[1]), 0);

  // Live objects for the sample: open connections hold their session state while idle.
  std::vector<tools::UniqueFd> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(test_http::SendOnNewConnection(
        "127.0.0.1", instance.port(), "GET /api/health-check HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Waiting for each answer makes sure that the service has accepted the connection and set up
    // its session before the next one opens.
    ReadUntil(
        idle.back().get(), [](const std::string& s) { return s.find("success") != s.npos; }, 5s);
  }
  auto heap = test_http::Get(url + "/debug/pprof/heap");
  ASSERT_EQ(heap.status, 200) << heap.body;
  auto heap_text = RunCommand("google-pprof --text '" + binary + "' '" +
                              SaveTemp(instance.dir(), "heap.prof", heap.body) + "' 2>&1");
  EXPECT_EQ(heap_text.status, 0) << heap_text.out;
  EXPECT_TRUE(std::regex_search(heap_text.out, std::regex(R"(Total: [0-9.]+ MB)")))
      << heap_text.out;
  // Live objects of the service itself are named.
  EXPECT_NE(heap_text.out.find("tools::http::"), std::string::npos) << heap_text.out;

  // This profile must be readable by google-pprof as well; here only the total is checked, not the
  // names.
  auto growth = test_http::Get(url + "/debug/pprof/allocs");
  ASSERT_EQ(growth.status, 200) << growth.body;
  auto growth_text = RunCommand("google-pprof --text '" + binary + "' '" +
                                SaveTemp(instance.dir(), "growth.prof", growth.body) + "' 2>&1");
  EXPECT_EQ(growth_text.status, 0) << growth_text.out;
  EXPECT_TRUE(std::regex_search(growth_text.out, std::regex(R"(Total: [0-9.]+ MB)")))
      << growth_text.out;
}

}  // namespace
