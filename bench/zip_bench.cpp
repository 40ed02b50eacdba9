// Archive scenarios of the file-system repository, no servers needed:
//  - the unpack rate of a large archive of many files, with the archive limits off and with the
//    default limits on (their checks must cost at most 5%);
//  - the descriptors a deep tree's removal holds at its peak: the fewest spare descriptors under
//    the open-files limit with which DeleteFile still removes the whole tree.
//
//   bench_zip [--files N] [--file-mib M] [--runs R] [--levels L,...] [--dir DIR]
//
// Defaults: 1,000 files of 1 MiB (a 1 GiB archive), 3 runs each way, trees of 2,000 and 25,000
// levels, scratch space under $TMPDIR. Exits 1 when the limits cost more than 5%.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "src/repository/fs_repo.hpp"
#include "src/repository/metadata.hpp"
#include "tests/storage/process_limits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace file_storage;

struct Options {
  int files = 1000;
  int file_mib = 1;
  int runs = 3;
  std::vector<int> levels{2000, 25000};
  fs::path dir = fs::temp_directory_path();
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_zip: %s\n", what.c_str());
  std::exit(2);
}

// An archive of `files` incompressible files of `file_mib` MiB each, deflated at the fastest
// level (incompressible data is stored in deflate's raw blocks either way).
void WriteArchive(const fs::path& path, const Options& o) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr)
    Fail("cannot create " + path.string());
  std::vector<std::string> contents;
  contents.reserve(static_cast<std::size_t>(o.files));
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < o.files; ++i) {
    std::string& content = contents.emplace_back(static_cast<std::size_t>(o.file_mib) << 20, '\0');
    for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      std::memcpy(content.data() + at, &state, 8);
    }
    const std::string name = "dir" + std::to_string(i % 10) + "/file" + std::to_string(i);
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
    if (index < 0 ||
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) != 0)
      Fail(zip_strerror(archive));
  }
  if (zip_close(archive) != 0)
    Fail(zip_strerror(archive));
}

// The directory object `name` in bucket b1.
repository::FileMetadata DirectoryObject(const std::string& name) {
  repository::FileMetadata object;
  object.BucketName = "b1";
  object.Name = name;
  object.IsDirectory = true;
  return object;
}

// Seconds to unpack the archive in bucket b1 into b1/out (removed afterwards).
double UnpackSeconds(const fs::path& root, const repository::ArchiveLimits& limits) {
  repository::FileSystemRepo repo(root.string(), limits);
  const tools::Context ctx;
  auto file = repo.OpenFile(ctx, "b1", "archive.zip");
  if (!file.ok())
    Fail(file.error().Text());
  const auto size = static_cast<std::int64_t>(fs::file_size(root / "b1" / "archive.zip"));
  const auto start = std::chrono::steady_clock::now();
  auto written = repo.UnpackZip(ctx, *file, size, "b1", "out");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!written.ok())
    Fail(written.error().Text());
  if (tools::Status removed = repo.DeleteFile(ctx, DirectoryObject("out")); !removed.ok())
    Fail(removed.error().Text());
  return took.count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Makes b1/deep with `levels` nested directories and a file at the bottom.
void MakeDeepTree(const fs::path& root, int levels) {
  int dir = ::open((root / "b1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (::mkdirat(dir, "deep", 0777) != 0 && errno != EEXIST)
    Fail("mkdir deep");
  int current = ::openat(dir, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(dir);
  for (int i = 0; i < levels; ++i) {
    if (::mkdirat(current, "lvl", 0777) != 0 && errno != EEXIST)
      Fail("mkdir lvl");
    const int next = ::openat(current, "lvl", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(current);
    current = next;
  }
  const int file = ::openat(current, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(file);
  ::close(current);
}

// The fewest spare descriptors with which DeleteFile removes a tree of `levels` levels.
int PeakDescriptorsOfDelete(const fs::path& root, int levels) {
  repository::FileSystemRepo repo(root.string());
  const tools::Context ctx;
  for (int spare = 0; spare <= 64; ++spare) {
    MakeDeepTree(root, levels);
    tools::Status removed = tools::Ok();
    {
      auto limit = testing::SoftFdLimit::Spare(spare);
      removed = repo.DeleteFile(ctx, DirectoryObject("deep"));
    }
    if (removed.ok() && !fs::exists(root / "b1" / "deep"))
      return spare;
  }
  Fail("no tree of " + std::to_string(levels) + " levels was removed with 64 spare descriptors");
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--files") {
      o.files = std::stoi(value);
    } else if (flag == "--file-mib") {
      o.file_mib = std::stoi(value);
    } else if (flag == "--runs") {
      o.runs = std::stoi(value);
    } else if (flag == "--dir") {
      o.dir = value;
    } else if (flag == "--levels") {
      o.levels.clear();
      std::stringstream list(value);
      for (std::string level; std::getline(list, level, ',');)
        o.levels.push_back(std::stoi(level));
    } else {
      Fail("unknown flag " + flag);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const fs::path root = o.dir / ("bench-zip-" + std::to_string(::getpid()));
  fs::create_directories(root / "b1");
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{root};

  WriteArchive(root / "b1" / "archive.zip", o);
  const double mib = static_cast<double>(o.files) * o.file_mib;
  // The service's defaults (see the zip.* settings), which this archive stays within.
  const repository::ArchiveLimits defaults{
      .max_unpacked_size = 10LL << 30, .max_entries = 100000, .max_depth = 100, .max_ratio = 100};
  std::vector<double> off, on;
  UnpackSeconds(root, {});  // warms the page cache with the archive
  for (int run = 0; run < o.runs; ++run) {
    off.push_back(UnpackSeconds(root, {}));
    on.push_back(UnpackSeconds(root, defaults));
  }
  const double rate_off = mib / Median(off), rate_on = mib / Median(on);
  std::printf(
      "unpack of %d files, %.0f MiB: limits off %.1f MiB/s, limits on %.1f MiB/s, "
      "ratio %.3f (median of %d runs)\n",
      o.files, mib, rate_off, rate_on, rate_on / rate_off, o.runs);
  fs::remove(root / "b1" / "archive.zip");

  for (int levels : o.levels)
    std::printf("delete of a tree of %d levels: %d descriptors at the peak\n", levels,
                PeakDescriptorsOfDelete(root, levels));
  return rate_on / rate_off >= 0.95 ? 0 : 1;
}
