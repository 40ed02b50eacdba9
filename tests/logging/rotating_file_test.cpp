/*
 * Exercises the size-limited log file on a real file system: rotation, compression, removal of
 * backups, error texts and concurrent writes. The fixture gives each of its tests a separate
 * directory, and the tests write through RotatingFile or the hook above it, then read the
 * resulting files back. Where backups are checked, WaitForMaintenance or the logger's Flush has to
 * come first, because names and contents are compared exactly. The name and policy tests touch no
 * files.
 */
#include "tools/logging/rotating_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/logging/log_capture.hpp"
#include "tools/core/format.hpp"
#include "tools/logging/hooks.hpp"
#include "tools/logging/system_logger.hpp"

namespace tools::logging {
namespace {

namespace fs = std::filesystem;

// The directory name joins the process id and the test name, so test processes running side by
// side do not share files. SetUp only clears the path; a test that needs the directory beforehand
// creates it itself.
class RotatingFileTest : public ::testing::Test {
 protected:
  // The fixed umask makes the permission checks independent of the shell that starts the tests.
  void SetUp() override {
    ::umask(022);
    dir_ = fs::temp_directory_path() /
           ("rotating-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string ReadPlain(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Returns the unpacked text. The open is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value, hence the null checks that follow; the loop ends on 0 (end of
  // data) as well as on a negative result (error).
  static std::string ReadGzip(const fs::path& p) {
    gzFile gz = gzopen(p.c_str(), "rb");
    EXPECT_NE(gz, nullptr);
    std::string text;
    char buf[4096];
    int n;
    while (gz != nullptr && (n = gzread(gz, buf, sizeof(buf))) > 0)
      text.append(buf, static_cast<std::size_t>(n));
    if (gz != nullptr)
      gzclose(gz);
    return text;
  }
  // Sorted because directory iteration has no defined order. '-' sorts before '.', so
  // "app-<time>.log.gz" comes ahead of "app.log" and names[0] is the oldest backup.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// 1714558830 seconds is 2024-05-01 10:20:30 UTC, and the added 7 ms become ".007". The stamp goes
// before the last extension of the file name only: "x.tar.gz" splits into "x.tar" and ".gz", the
// dot in "/a.b" is ignored, and a name without an extension gets the stamp at its end.
TEST(RotatingFileName, BackupName) {
  auto when = std::chrono::system_clock::from_time_t(1714558830) + std::chrono::milliseconds(7);
  EXPECT_EQ(RotatingFile::BackupName("/var/log/storage.log", when),
            "/var/log/storage-2024-05-01T10-20-30.007.log");
  EXPECT_EQ(RotatingFile::BackupName("storage.log", when), "storage-2024-05-01T10-20-30.007.log");
  EXPECT_EQ(RotatingFile::BackupName("/logs/plain", when), "/logs/plain-2024-05-01T10-20-30.007");
  EXPECT_EQ(RotatingFile::BackupName("/a.b/x.tar.gz", when),
            "/a.b/x.tar-2024-05-01T10-20-30.007.gz");
}

TEST(RotatingFilePolicy, ServiceDefaults) {
  RotationPolicy policy;
  EXPECT_EQ(policy.max_size_bytes, 500ULL * 1048576ULL);
  EXPECT_EQ(policy.max_backups, 3);
  EXPECT_EQ(policy.max_age, std::chrono::hours(24 * 28));
  EXPECT_TRUE(policy.compress);
}

TEST_F(RotatingFileTest, RotatesCompressesAndKeepsThreeBackups) {
  fs::path path = dir_ / "logs" / "storage.log";
  std::vector<std::string> lines;
  {
    RotatingFile file(path.string(), RotationPolicy{.max_size_bytes = 100});
    for (int i = 0; i < 12; ++i) {
      // 40 bytes: two lines per file, so every second write rotates.
      std::string line = "line " + std::to_string(100 + i) + std::string(30, 'x') + "\n";
      lines.push_back(line);
      ASSERT_TRUE(file.Write(line).ok());
      // Rotations in one millisecond would get the same backup name.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // The checks below need the surplus backups gone and the rest compressed.
    file.WaitForMaintenance();
  }
  EXPECT_EQ(fs::status(dir_ / "logs").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  // The umask alone would leave 0644 of the usual 0666, so owner-only access has to come from the
  // mode the file is created with.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadPlain(path), lines[10] + lines[11]);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "logs"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names.back(), "storage.log");
  const std::regex backup(R"(storage-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(std::regex_match(names[i], backup)) << names[i];
  // The newest three backups, oldest first by name.
  EXPECT_EQ(ReadGzip(dir_ / "logs" / names[0]), lines[4] + lines[5]);
  EXPECT_EQ(ReadGzip(dir_ / "logs" / names[1]), lines[6] + lines[7]);
  EXPECT_EQ(ReadGzip(dir_ / "logs" / names[2]), lines[8] + lines[9]);
}

// Both backup-like files were created a moment ago, so only the time in the name can make one of
// them older than the 28-day default. A single backup is also below the limit of three, which
// leaves age as the reason for its removal. The name whose middle part is not a time must survive.
TEST_F(RotatingFileTest, AppendsToExistingFileAndRemovesOldBackups) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "app.log") << "kept\n";
  std::ofstream(dir_ / "app-2000-01-01T00-00-00.000.log.gz") << "ancient";
  std::ofstream(dir_ / "app-not-a-time.log") << "foreign";
  {
    RotatingFile file((dir_ / "app.log").string());
    // Ten bytes in total are far below the default size, so the old backup has to go without any
    // rotation taking place.
    ASSERT_TRUE(file.Write("more\n").ok());
    file.WaitForMaintenance();
  }
  EXPECT_EQ(ReadPlain(dir_ / "app.log"), "kept\nmore\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-not-a-time.log", "app.log"}));
}

// The size found on disk counts towards the limit: 90 + 20 exceeds 100, so the old content moves
// to a backup before the first write.
TEST_F(RotatingFileTest, RotatesAnExistingFileThatIsTooBig) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "app.log") << std::string(90, 'o');
  {
    RotatingFile file((dir_ / "app.log").string(), RotationPolicy{.max_size_bytes = 100});
    ASSERT_TRUE(file.Write(std::string(20, 'n')).ok());
    file.WaitForMaintenance();
  }
  auto names = Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(ReadPlain(dir_ / "app.log"), std::string(20, 'n'));
  EXPECT_EQ(ReadGzip(dir_ / names[0]), std::string(90, 'o'));
}

// The constructor returns no status, so each failure is read from the first Write. Two checks
// compare only the start of the text, since what follows depends on the path and the system.
TEST_F(RotatingFileTest, Errors) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain-file") << "x";
  // A regular file in the middle of the path makes the lookup itself fail with "not a directory",
  // which is a different case from a file that does not exist yet.
  RotatingFile under_file((dir_ / "plain-file" / "sub" / "app.log").string());
  Status st = under_file.Write("line\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("error getting log file info: ", 0), 0u) << st.error().Text();

  // Here the path is merely absent, so the attempt gets as far as creating directories, which
  // /proc refuses even to root.
  RotatingFile unmakeable("/proc/no-such-dir/sub/app.log");
  st = unmakeable.Write("line\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("can't make directories for new logfile: mkdir /proc/", 0), 0u)
      << st.error().Text();

  // Nine bytes can never fit into a file of four, so rotating would not help and the write is
  // refused.
  RotatingFile small((dir_ / "small.log").string(), RotationPolicy{.max_size_bytes = 4});
  st = small.Write("too long\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write length 9 exceeds maximum file size 4");
}

// The default size limit keeps all 2400 lines in one file, so a single read can account for each
// of them.
TEST_F(RotatingFileTest, ConcurrentWritersProduceWholeLines) {
  fs::path path = dir_ / "concurrent.log";
  constexpr int kThreads = 6;
  constexpr int kLines = 400;
  {
    RotatingFile file(path.string());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&file, t] {
        for (int i = 0; i < kLines; ++i) {
          // Lengths vary from 100 up to at most 3099 bytes, and each thread fills its lines with
          // its own letter, so a piece of another thread's line would show in the comparison.
          std::string body(static_cast<std::size_t>(100 + (i * 37) % 3000),
                           static_cast<char>('a' + t));
          std::string line = Format("t%d i%d %s\n", t, i, body);
          ASSERT_TRUE(file.Write(line).ok());
        }
      });
    }
    for (auto& t : threads)
      t.join();
  }
  std::ifstream in(path);
  std::string line;
  std::set<std::pair<int, int>> seen;
  while (std::getline(in, line)) {
    int t = -1;
    int i = -1;
    int prefix = 0;
    // %n stores how many characters were consumed, which is where the body starts, and is not
    // counted in the result, hence 2.
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d i%d %n", &t, &i, &prefix), 2) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line.substr(0, 80);
    EXPECT_EQ(
        line.substr(static_cast<std::size_t>(prefix)),
        std::string(static_cast<std::size_t>(100 + (i * 37) % 3000), static_cast<char>('a' + t)));
    seen.insert({t, i});
  }
  // The set merges duplicates, so this size means that each thread and line number pair arrived.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// The file output writes records in batches; a batch the size limit cannot hold still rotates
// between records, and no record is refused for sharing a batch.
TEST_F(RotatingFileTest, FileOutputRotatesBetweenTheRecordsOfABatch) {
  fs::path path = dir_ / "storage.log";
  const std::string padding(250, 'p');
  {
    // Compression is off so that the backup can be read as plain text.
    auto hook = std::make_shared<RotatingFileHook>(
        path.string(), testing::PlainNotice,
        RotationPolicy{.max_size_bytes = 1000, .compress = false});
    SystemLogger log = New();
    log.logger().AddOutput(hook);
    for (int i = 1; i <= 3; ++i)
      log.Infof("record-%d %s", i, padding);  // about 400 bytes each: two fit in a file
    // The records must have reached the file before the names are listed.
    ASSERT_TRUE(log.Flush());
  }
  auto names = Names();
  ASSERT_EQ(names.size(), 2u);
  const std::string backup = ReadPlain(dir_ / names[0]);
  const std::string current = ReadPlain(path);
  EXPECT_NE(backup.find("record-1 "), std::string::npos) << backup;
  EXPECT_NE(backup.find("record-2 "), std::string::npos) << backup;
  // Exactly two line ends here and one in the current file show that the cut fell between records.
  EXPECT_EQ(std::count(backup.begin(), backup.end(), '\n'), 2);
  EXPECT_NE(current.find("record-3 "), std::string::npos) << current;
  EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 1);
}

}  // namespace
}  // namespace tools::logging
