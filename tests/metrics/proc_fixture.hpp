// A fake /proc tree in a temporary directory: /proc/stat, /proc/meminfo and a process "42".
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tools/metrics/procfs.hpp"

namespace test_metrics {

// Tests derive from this class and add the files they need; an unwritten file, such as 42/stat, is
// simply absent for the reader.
class FixtureProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test binaries apart, and the test name keeps the tests of one
    // binary apart.
    root_ = std::filesystem::temp_directory_path() /
            ("metrics-proc-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "42" / "fd");
    // Four entries, so a count of open descriptors must give 4 whatever the test process itself
    // has open.
    for (const char* fd : {"0", "1", "2", "7"}) {
      std::ofstream(root_ / "42" / "fd" / fd);
    }
    Write("stat", "cpu  1 2 3 4\nbtime 1700000000\nprocesses 9\n");
    Write("meminfo", "MemTotal:       16384 kB\nMemFree:        1024 kB\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Replaces a file that exists already. The stream is a temporary, so the text is flushed and the
  // file closed before the caller reads it.
  void Write(const std::string& file, const std::string& text) {
    std::ofstream(root_ / file) << text;
  }
  // A /proc/42/stat with the given clock-tick counts and resident pages.
  void WriteStat(long utime, long stime, long start, long rss_pages, long blkio) {
    // The command name holds spaces and parentheses, so only the last ")" ends it and fields can
    // be counted from there.
    Write("42/stat", "42 (we ird) (x)) S 1 42 42 0 -1 4194560 100 0 0 0 " + std::to_string(utime) +
                         " " + std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start) +
                         " 4096000 " + std::to_string(rss_pages) +
                         " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 " +
                         std::to_string(blkio) + " 0 0\n");
  }
  tools::metrics::procfs::Proc Proc() const { return {root_.string(), "42"}; }
  static long Ticks() { return sysconf(_SC_CLK_TCK); }

  std::filesystem::path root_;
};

}  // namespace test_metrics
