// A fresh storage root per test, with a sibling directory outside the root whose content must
// never change, and small helpers to read and write files there.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace file_storage::testing {

namespace fs = std::filesystem;

inline std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteWhole(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every file below `dir` (relative path -> content); directories as "path/" -> "".
inline std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink())
      files[rel] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      files[rel + "/"] = "";
    else
      files[rel] = ReadWhole(entry.path());
  }
  return files;
}

// The files in the service's temporary directory below `root`, relative to it, other than the
// lock files of the processes' areas (those live as long as their process). An area's note log
// lives as long as its area too: it stands for the notes it holds, "<area>/pending.log:<note>".
inline std::vector<std::string> TemporaryFiles(const fs::path& root) {
  std::vector<std::string> files;
  const fs::path tmp = root / ".tmp";
  if (!fs::exists(tmp))
    return files;
  for (const auto& entry : fs::recursive_directory_iterator(tmp)) {
    const std::string rel = fs::relative(entry.path(), tmp).string();
    const bool lock = entry.path().parent_path() == tmp && entry.path().extension() == ".lock";
    if (entry.is_directory() || lock)
      continue;
    if (entry.path().filename() != "pending.log") {
      files.push_back(rel);
      continue;
    }
    const std::string log = ReadWhole(entry.path());
    for (std::size_t slot = 0; slot < log.size(); slot += 512)
      if (log[slot] != '\0')
        files.push_back(rel + ":" + log.substr(slot, log.find('\n', slot) - slot));
  }
  return files;
}

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "fs-storage-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    fs::create_directories(root());
    WriteWhole(outside() / "sentinel.txt", "outside the root");
  }
  ~TempRoot() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  fs::path root() const { return base_ / "root"; }
  // A sibling whose name starts like the root's, so prefix checks without "/" would pass it.
  fs::path outside() const { return base_ / "root-outside"; }

 private:
  fs::path base_;
};

}  // namespace file_storage::testing
