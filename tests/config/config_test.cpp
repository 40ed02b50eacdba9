/*
 * Checks how the service's settings are put together and printed. Each case loads a Settings
 * object from built-in defaults, an optional JSON file and QUORVANTIX_STORAGE_* variables, in
 * rising priority, then inspects its fields or the text given by Marshal. The environment belongs
 * to the whole process, so the fixture clears those variables around each case, and table-driven
 * cases clear them again between rows. Loading writes records to standard error, which the cases
 * capture either to check them or to keep them out of the test output.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "src/config/config.hpp"

extern char** environ;

namespace file_storage::config {
namespace {

// Every case starts from a clean QUORVANTIX_STORAGE_* environment and its own directory.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearEnvironment();
    // The process id and the test name keep parallel runs and separate cases out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Variables set by a case would otherwise stay in the process and reach whatever test runs
    // next.
    ClearEnvironment();
    std::filesystem::remove_all(dir_);
  }

  static void ClearEnvironment() {
    // Names are collected first and removed afterwards, because unsetenv changes the very array
    // this loop walks.
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      // The match is on the bare prefix without the trailing underscore, so a variable named
      // exactly QUORVANTIX_STORAGE is removed too.
      if (entry.rfind("QUORVANTIX_STORAGE", 0) == 0)
        names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : names)
      ::unsetenv(name.c_str());
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned.
    std::ofstream(path) << content;
    return path.string();
  }

  std::filesystem::path dir_;
};

// Spells out the values expected when neither file nor environment sets anything. A changed
// default has to be changed here as well, and some of these values are repeated in the Marshal
// cases below.
void ExpectDefaults(const Settings& s) {
  EXPECT_EQ(s.DiscoveryID.load(), 0u);
  EXPECT_EQ(s.yandex_maps_api_key, "");
  EXPECT_EQ(s.log.lvl, 4u);
  EXPECT_EQ(s.log.path, "/tmp/QUORVANTIX_STORAGE.log");
  EXPECT_FALSE(s.log.with_response);
  EXPECT_EQ(s.log.broker_queue_bytes, 4194304);
  EXPECT_FALSE(s.log.broker_from_start);
  EXPECT_EQ(s.http.host, "127.0.0.1");
  EXPECT_EQ(s.http.port, "6007");
  EXPECT_EQ(s.database.dsn, "postgres:///storage");
  EXPECT_EQ(s.database.max_opened_connections, 100);
  EXPECT_EQ(s.database.max_idle_connections, 100);
  EXPECT_TRUE(s.database.prepared_statements);
  EXPECT_EQ(s.module.back_url, "http://127.0.0.1:6007");
  EXPECT_EQ(s.module.front_url, "");
  EXPECT_EQ(s.storage.root_path, "/usr/share/quorvantix/platform/file-storage/data/");
  EXPECT_EQ(s.storage.assets_static_path, "/usr/share/quorvantix/platform/file-storage/assets/");
  EXPECT_FALSE(s.storage.debug);
  // This value does not fit into 32 bits, so the setting needs a 64-bit type.
  EXPECT_EQ(s.zip.max_unpacked_size, 10737418240);
  EXPECT_EQ(s.zip.max_entries, 100000);
  EXPECT_EQ(s.zip.max_depth, 100);
  EXPECT_EQ(s.zip.max_ratio, 100);
  EXPECT_EQ(s.rabbit_mq.user, "guest");
  EXPECT_EQ(s.rabbit_mq.password, "qopla");
  EXPECT_EQ(s.rabbit_mq.host, "127.0.0.1");
  EXPECT_EQ(s.rabbit_mq.port, "5672");
  EXPECT_EQ(s.rabbit_mq.vhost, "");
  EXPECT_EQ(s.rabbit_mq.exchange, "storage");
  EXPECT_EQ(s.rabbit_mq.queue, "cmd.fileStorage.storage");
  EXPECT_EQ(s.rabbit_mq.consumer, "storage");
  EXPECT_EQ(s.rabbit_mq.worker_pool_size, 10);
  EXPECT_EQ(s.discovery.url, "http://127.0.0.1:6111");
  EXPECT_EQ(s.discovery.heartbeat_interval_seconds, 30);
  EXPECT_EQ(s.discovery.manager_lookup_timeout_seconds, 10);
  EXPECT_FALSE(s.pprof.enabled);
  EXPECT_EQ(s.s3.endpoint, "");
  EXPECT_EQ(s.s3.user, "");
  EXPECT_EQ(s.s3.password, "");
  EXPECT_FALSE(s.s3.use_ssl);
  EXPECT_FALSE(s.s3.enabled);
}

// A missing file is not an error: Load succeeds with the defaults and only records the failed
// open, naming the path and the system's reason.
TEST_F(ConfigTest, MissingFileGivesDefaultsAndBothRecords) {
  const std::string path = (dir_ / "absent.json").string();
  Settings s;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s.Load(path).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ExpectDefaults(s);
  const auto merge = err.find("tools ConfigEmbedding Init MergeInConfig failed: open " + path +
                              ": No such file or directory");
  const auto using_file = err.find("Using config file: " + path);
  ASSERT_NE(merge, std::string::npos) << err;
  ASSERT_NE(using_file, std::string::npos) << err;
  // The failed merge is recorded before the line naming the config file; both positions are known
  // to be valid by now.
  EXPECT_LT(merge, using_file);
}

// Runs one table of file and environment combinations through Load. Each row states only what it
// sets and checks only the fields it is about.
TEST_F(ConfigTest, Layering) {
  struct Case {
    std::string name;
    std::string file;  // empty: no file
    std::map<std::string, std::string> env;
    // Receives the loaded settings, so that each row can check fields of different types.
    std::function<void(const Settings&)> check;
  };
  const std::vector<Case> cases = {
      {"file sets one key of a section",
       R"({"http": {"port": "7000"}})",
       {},
       [](const Settings& s) {
         EXPECT_EQ(s.http.port, "7000");
         // The file names only the port; the host beside it keeps its default, so a section is
         // merged key by key and not replaced as a whole.
         EXPECT_EQ(s.http.host, "127.0.0.1");
       }},
      {"environment wins over the file",
       R"({"http": {"port": "7000"}})",
       {{"QUORVANTIX_STORAGE_HTTP_PORT", "7001"}},
       [](const Settings& s) { EXPECT_EQ(s.http.port, "7001"); }},
      {"set but empty variable overrides with empty text",
       R"({"module": {"front_url": "http://front"}})",
       {{"QUORVANTIX_STORAGE_MODULE_FRONT_URL", ""}},
       [](const Settings& s) { EXPECT_EQ(s.module.front_url, ""); }},
      {"unset variable leaves the file's value",
       R"({"module": {"front_url": "http://front"}})",
       {},
       [](const Settings& s) { EXPECT_EQ(s.module.front_url, "http://front"); }},
      {"keys in another case",
       R"({"HTTP": {"Port": "7002"}, "discoveryid": 9, "Rabbit_MQ": {"USER": "svc"}})",
       {},
       [](const Settings& s) {
         // Neither the section names nor the keys in the file match the case of the fields, and
         // the values still arrive.
         EXPECT_EQ(s.http.port, "7002");
         EXPECT_EQ(s.DiscoveryID.load(), 9u);
         EXPECT_EQ(s.rabbit_mq.user, "svc");
       }},
      {"1 enables S3 mode",
       "",
       {{"QUORVANTIX_STORAGE_S3_ENABLED", "1"}},
       [](const Settings& s) { EXPECT_TRUE(s.s3.enabled); }},
      {"lenient conversions from the file",
       R"({"http": {"port": 7003}, "log": {"lvl": "6", "with_response": "true"},
           "storage": {"debug": 1}, "database": {"max_idle_connections": "-1"}})",
       {{"QUORVANTIX_STORAGE_PPROF_ENABLED", "false"},
        {"QUORVANTIX_STORAGE_DISCOVERYID", "18446744073709551615"}},
       [](const Settings& s) {
         // Numbers are accepted for text, and text for numbers and booleans: 7003 becomes "7003",
         // "6" becomes 6 and 1 becomes true.
         EXPECT_EQ(s.http.port, "7003");
         EXPECT_EQ(s.log.lvl, 6u);
         EXPECT_TRUE(s.log.with_response);
         EXPECT_TRUE(s.storage.debug);
         // A negative number is valid for this setting, while the same text is refused for log.lvl
         // in UnconvertibleValuesFail.
         EXPECT_EQ(s.database.max_idle_connections, -1);
         EXPECT_FALSE(s.pprof.enabled);
         // The largest unsigned 64-bit value; passing through a signed or floating-point type on
         // the way would lose it.
         EXPECT_EQ(s.DiscoveryID.load(), 18446744073709551615ull);
       }},
      {"empty variable is the zero value of a number",
       "",
       {{"QUORVANTIX_STORAGE_RABBIT_MQ_WORKER_POOL_SIZE", ""}},
       [](const Settings& s) { EXPECT_EQ(s.rabbit_mq.worker_pool_size, 0); }},
      {"malformed file is skipped, environment still applies",
       R"({"http": )",
       {{"QUORVANTIX_STORAGE_HTTP_HOST", "0.0.0.0"}},
       [](const Settings& s) {
         EXPECT_EQ(s.http.host, "0.0.0.0");
         // Nothing is taken from the broken file, so the port is back at its default while the
         // host comes from the environment.
         EXPECT_EQ(s.http.port, "6007");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a variable from an earlier row would override the file of a later one: the row
    // setting port 7001 would spoil the later check for 7002.
    ClearEnvironment();
    for (const auto& [k, v] : c.env)
      ::setenv(k.c_str(), v.c_str(), 1);
    // Rows without file content point at a path that is not created, which also exercises the
    // missing-file route.
    const std::string path =
        c.file.empty() ? (dir_ / "none.json").string() : WriteFile("config.json", c.file);
    // A fresh object per row, so no value is carried over from the row before.
    Settings s;
    ::testing::internal::CaptureStderr();
    tools::Status st = s.Load(path);
    // The capture ends before the first assertion: a failing ASSERT leaves the function at once,
    // and an open capture would swallow later output.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.error().Text();
    c.check(s);
    // The record names the path even when the file is missing or malformed, so it does not prove
    // that the file was read.
    EXPECT_NE(err.find("Using config file: " + path), std::string::npos) << err;
  }
}

// Each value fails for its own reason: not a number, one past the 32-bit maximum (4294967296 is 2
// to the power 32), negative for an unsigned field, a word not accepted as a boolean, and a
// fraction for an integer.
TEST_F(ConfigTest, UnconvertibleValuesFail) {
  struct Case {
    std::string var, value;
  };
  for (const Case& c :
       {Case{"QUORVANTIX_STORAGE_LOG_LVL", "abc"}, Case{"QUORVANTIX_STORAGE_LOG_LVL", "4294967296"},
        Case{"QUORVANTIX_STORAGE_LOG_LVL", "-1"}, Case{"QUORVANTIX_STORAGE_S3_ENABLED", "yes"},
        Case{"QUORVANTIX_STORAGE_DATABASE_MAX_OPENED_CONNECTIONS", "1.5"}}) {
    SCOPED_TRACE(c.var + "=" + c.value);
    ClearEnvironment();
    ::setenv(c.var.c_str(), c.value.c_str(), 1);
    Settings s;
    ::testing::internal::CaptureStderr();
    tools::Status st = s.Load((dir_ / "none.json").string());
    ::testing::internal::GetCapturedStderr();
    // Load reports the failure to its caller; ending the process is left to Initialize, checked in
    // the next case.
    ASSERT_FALSE(st.ok());
  }
}

TEST_F(ConfigTest, UnconvertibleValueEndsTheProcess) {
  ::setenv("QUORVANTIX_STORAGE_LOG_LVL", "abc", 1);
  // Initialize does not return here, so the block runs in a child process. The child must exit
  // with status 1, and its standard error must match the pattern, which also requires the
  // setting's name.
  EXPECT_EXIT(
      {
        Settings s;
        s.Initialize((dir_ / "none.json").string());
      },
      ::testing::ExitedWithCode(1), "tools ConfigEmbedding Init Unmarshal failed: .*log.lvl");
}

// Pins the exact layout: keys in byte order, which puts capitals first, so "DiscoveryID" stands
// before "database", with four spaces for each level.
TEST_F(ConfigTest, JsonIsSortedFourSpaceIndented) {
  Settings s;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s.Load((dir_ / "none.json").string()).ok());
  ::testing::internal::GetCapturedStderr();
  const std::string json = s.Marshal("json");
  EXPECT_EQ(s.Marshal(""), json);
  // An unknown format name falls back to JSON instead of failing.
  EXPECT_EQ(s.Marshal("toml"), json);
  EXPECT_EQ(
      json.rfind("{\n    \"ConfigEmbedding\": {},\n    \"DiscoveryID\": 0,\n    \"database\": {\n"
                 "        \"dsn\": \"postgres:///storage\",\n",
                 0),
      0u)
      << json;
  EXPECT_NE(json.find("    \"s3\": {\n        \"enabled\": false,\n        \"endpoint\": \"\",\n"),
            std::string::npos);
  // The text ends with the closing brace and no newline, so a caller printing it has to add one.
  EXPECT_TRUE(
      json.ends_with("    },\n    \"yandex_maps_api_key\": \"\",\n    \"zip\": {\n"
                     "        \"max_depth\": 100,\n        \"max_entries\": 100000,\n"
                     "        \"max_ratio\": 100,\n"
                     "        \"max_unpacked_size\": 10737418240\n    }\n}"))
      << json;
  // Sections are sorted as well, not listed in the order ExpectDefaults uses.
  EXPECT_LT(json.find("\"pprof\""), json.find("\"rabbit_mq\""));
}

TEST_F(ConfigTest, EnvLinesTopLevelFirstNoEmbeddingLine) {
  ::setenv("QUORVANTIX_STORAGE_MODULE_FRONT_URL", "", 1);
  Settings s;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s.Load((dir_ / "none.json").string()).ok());
  ::testing::internal::GetCapturedStderr();
  const std::string env = s.Marshal("env");
  std::vector<std::string> lines;
  // Collects only text that ends in a newline. A last line without one would be left out and show
  // up as a wrong count below.
  for (std::size_t start = 0, end; (end = env.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(env.substr(start, end - start));
  // One line per setting; adding or removing a setting changes this number and the count in the
  // command-line test that echoes the configuration.
  ASSERT_EQ(lines.size(), 44u) << env;
  for (const auto& line : lines)
    EXPECT_EQ(line.rfind("QUORVANTIX_STORAGE_", 0), 0u) << line;
  // Settings outside any section come first, ahead of the names that carry a section part.
  EXPECT_EQ(lines[0], "QUORVANTIX_STORAGE_DISCOVERYID=0");
  EXPECT_EQ(lines[1], "QUORVANTIX_STORAGE_YANDEX_MAPS_API_KEY=");
  for (const char* want :
       {"QUORVANTIX_STORAGE_HTTP_PORT=6007", "QUORVANTIX_STORAGE_RABBIT_MQ_WORKER_POOL_SIZE=10",
        "QUORVANTIX_STORAGE_S3_ENABLED=false",
        "QUORVANTIX_STORAGE_MODULE_FRONT_URL=", "QUORVANTIX_STORAGE_LOG_LVL=4"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  // Variable names are in capitals, so the search is too. The empty ConfigEmbedding object appears
  // in JSON and YAML but has no value to print here.
  EXPECT_EQ(env.find("CONFIGEMBEDDING"), std::string::npos);
}

TEST_F(ConfigTest, YamlHoldsTheSameTree) {
  Settings s;
  ::setenv("QUORVANTIX_STORAGE_HTTP_PORT", "7010", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s.Load((dir_ / "none.json").string()).ok());
  ::testing::internal::GetCapturedStderr();
  const std::string yaml = s.Marshal("yaml");
  EXPECT_NE(yaml.find("ConfigEmbedding: {}"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("DiscoveryID: 0"), std::string::npos) << yaml;
  // Text is quoted and numbers are not, which keeps a port such as "7010" a string when the YAML
  // is read back.
  EXPECT_NE(yaml.find("http:\n  host: \"127.0.0.1\"\n"), std::string::npos) << yaml;
  // The overridden port shows that the loaded values are printed, not the defaults.
  EXPECT_NE(yaml.find("\n  port: \"7010\"\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("  worker_pool_size: 10"), std::string::npos) << yaml;
}

TEST_F(ConfigTest, DiscoveryIdWrittenAfterLoadingIsPrinted) {
  Settings s;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s.Load((dir_ / "none.json").string()).ok());
  ::testing::internal::GetCapturedStderr();
  // Written straight into the field after Load; Marshal has to read the current value rather than
  // text kept from loading.
  s.DiscoveryID.store(77);
  // The newline in the expected text makes sure that the value is exactly 77 and not a longer
  // number beginning with it.
  EXPECT_NE(s.Marshal("env").find("QUORVANTIX_STORAGE_DISCOVERYID=77\n"), std::string::npos);
}

}  // namespace
}  // namespace file_storage::config
