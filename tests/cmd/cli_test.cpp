#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/cmd/args.hpp"
#include "tests/cmd/binary.hpp"
#include "tests/db/test_database.hpp"

namespace file_storage::testing {
namespace {

using namespace std::chrono;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("cli_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Every run logs into the test's directory and reads no file unless a case says so.
    env_ = {{"QUORVANTIX_STORAGE_LOG_PATH", (dir_ / "service.log").string()}};
    absent_config_ = (dir_ / "absent.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Outcome Run(std::vector<std::string> args) { return Binary(dir_.string()).Run(args, env_); }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  std::string absent_config_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST_F(CliTest, VersionAfterTheLoaderRecord) {
  Outcome o = Run({"--config", absent_config_, "version"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Version: 1.20.2\n");
  EXPECT_NE(o.err.find("Using config file: " + absent_config_), std::string::npos) << o.err;
}

TEST_F(CliTest, HelpExitsZero) {
  for (const auto& args : {std::vector<std::string>{"--help"}, {"-h"}, {"run", "--help"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_NE(o.out.find("Show context-sensitive help."), std::string::npos) << o.out;
  }
  Outcome o = Run({"--help"});
  for (const char* text : {"Run server", "Migrate db", "echo config", "Version", "Config path"})
    EXPECT_NE(o.out.find(text), std::string::npos) << text;
  EXPECT_NE(Run({"run", "--help"}).out.find("Force start despite installation errors"),
            std::string::npos);
}

TEST_F(CliTest, ParseErrorsWriteOneLineAndExitOne) {
  for (const auto& args : {std::vector<std::string>{"--bogus", "version"},
                           {"frobnicate"},
                           {},
                           {"run", "--migrate=maybe"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 1);
    const auto lines = Lines(o.err);
    ASSERT_EQ(lines.size(), 1u) << o.err;
    EXPECT_EQ(lines[0].rfind("file-storage: error: ", 0), 0u) << lines[0];
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(CliTest, UnconvertibleSettingStopsBeforeTheCommand) {
  env_["QUORVANTIX_STORAGE_LOG_LVL"] = "loud";
  Outcome o = Run({"--config", absent_config_, "version"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("tools ConfigEmbedding Init Unmarshal failed: "), std::string::npos);
}

TEST_F(CliTest, EchoJsonAndEnv) {
  Outcome json = Run({"--config", absent_config_, "echo"});
  EXPECT_EQ(json.status, 0);
  const std::string header =
      "ENV prefix: QUORVANTIX_STORAGE \n"
      "Default config path: /etc/quorvantix/platform/service/storage/config.json\n";
  ASSERT_EQ(
      json.out.rfind(header + "{\n    \"ConfigEmbedding\": {},\n    \"DiscoveryID\": 0,\n", 0), 0u)
      << json.out;
  EXPECT_TRUE(json.out.ends_with("\n}\n"));
  EXPECT_EQ(Run({"echo", "--format", "json", "--config", absent_config_}).out, json.out);

  Outcome env = Run({"echo", "--format", "env", "--config", absent_config_});
  ASSERT_EQ(env.out.rfind(header, 0), 0u);
  const auto lines = Lines(env.out.substr(header.size()));
  ASSERT_EQ(lines.size(), 45u);  // 44 settings and the closing empty line
  EXPECT_EQ(lines.back(), "");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind("QUORVANTIX_STORAGE_", 0), 0u) << lines[i];
}

TEST_F(CliTest, RelativeConfigPathIsResolvedAgainstTheWorkingDirectory) {
  std::ofstream(dir_ / "local.json") << R"({"HTTP": {"PORT": "7444"}})";
  Outcome o = Run({"echo", "--format", "env", "--config", "local.json"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("QUORVANTIX_STORAGE_HTTP_PORT=7444\n"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("Using config file: " + (dir_ / "local.json").string()), std::string::npos)
      << o.err;
}

TEST(ResolvePathTest, Forms) {
  ::setenv("HOME", "/home/tester", 1);
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(cmd::ResolvePath("/etc/x.json"), "/etc/x.json");
  EXPECT_EQ(cmd::ResolvePath("~/conf/x.json"), "/home/tester/conf/x.json");
  EXPECT_EQ(cmd::ResolvePath("conf/x.json"), cwd + "/conf/x.json");
  EXPECT_EQ(cmd::ResolvePath("./x.json"), cwd + "/x.json");
  EXPECT_EQ(cmd::ResolvePath(""), "");
}

// Whether the process has SIGINT and SIGTERM blocked: then a signal can no longer kill it.
bool SignalsBlocked(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask & (1ull << (SIGINT - 1))) != 0 && (mask & (1ull << (SIGTERM - 1))) != 0;
    }
  }
  return false;
}

TEST_F(CliTest, EachCommandBuildsOnlyWhatItsStepsNeed) {
  FS_REQUIRE_POSTGRES();
  TestDatabase db;
  env_["QUORVANTIX_STORAGE_DATABASE_DSN"] = db.dsn();
  env_["QUORVANTIX_STORAGE_STORAGE_ROOT_PATH"] = "";
  // The schema needs the database alone.
  const Outcome migrated = Run({"--config", absent_config_, "migrate"});
  EXPECT_EQ(migrated.status, 0) << migrated.err << migrated.out;
  // The run gets past the schema check and stops where the stored files are first needed.
  const Outcome run = Run({"--config", absent_config_, "run"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      run.err.ends_with("\nstorage root path is not set, please specify path in app config\n"))
      << run.err;
  EXPECT_EQ(run.out.find("HTTP server starting on"), std::string::npos) << run.out;
}

TEST_F(CliTest, RunStopsInOrderOnSigtermAndIgnoresALaterSigint) {
  // The start-up sequence prepares and checks the database and keeps files under the storage
  // root: give it a database and a directory of its own.
  FS_REQUIRE_POSTGRES();
  TestDatabase db;
  env_["QUORVANTIX_STORAGE_DATABASE_DSN"] = db.dsn();
  env_["QUORVANTIX_STORAGE_STORAGE_ROOT_PATH"] = (dir_ / "data").string();
  env_.merge(TestBrokerSettings());
  Binary binary(dir_.string());
  binary.Start({"--config", absent_config_, "run", "--migrate"}, env_);
  // Creating a thread blocks every signal in the creating thread for a moment: only a mask that
  // is still blocked a little later is the service's own.
  bool blocked = false;
  for (int i = 0; i < 500 && !blocked; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    blocked = SignalsBlocked(binary.pid()) &&
              (std::this_thread::sleep_for(milliseconds(20)), SignalsBlocked(binary.pid()));
  }
  ASSERT_TRUE(blocked);
  // A signal during start-up cancels the steps still running, which is a fatal start-up
  // failure: wait until the start-up reaches serving.
  ASSERT_TRUE(binary.WaitForOutput("HTTP server starting on", seconds(60)));
  ASSERT_EQ(::kill(binary.pid(), SIGTERM), 0);
  ::kill(binary.pid(), SIGINT);
  const Outcome o = binary.Wait();
  EXPECT_EQ(o.status, 0) << o.err << o.out;
}

}  // namespace
}  // namespace file_storage::testing
