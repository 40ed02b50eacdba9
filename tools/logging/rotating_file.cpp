/*
 * Appends log data to one file and, when a write would push it past the size limit, renames it
 * with a UTC time stamp and starts a fresh one. Write runs under mutex_, which guards fd_ and
 * size_, and opens or rotates the file before appending. Opening and rotating also raise a request
 * counter under maintenance_mutex_. A background thread, started by the first request, answers it
 * by scanning the directory, deleting surplus backups and compressing the others. Backups are
 * recognised by name alone, so BackupName and ParseBackupTime have to agree on the format.
 */
#include "tools/logging/rotating_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <set>
#include <vector>

#include "tools/core/fd_io.hpp"
#include "tools/core/format.hpp"

namespace tools::logging {
namespace {

constexpr std::string_view kCompressSuffix = ".gz";
// Its length and separators drive ParseBackupTime, while BackupName writes the same layout field
// by field. A change here needs the same change there and in the substr offsets of the parser.
constexpr std::string_view kBackupTimeLayout = "YYYY-MM-DDTHH-MM-SS.mmm";

struct PathParts {
  std::string dir;     // "." when the path has none
  std::string prefix;  // file name without extension, then "-"
  std::string ext;
};

// Splits at the last slash and then at the last dot of the name: "/var/log/app.log" gives
// "/var/log", "app-" and ".log", and plain "app" gives ".", "app-" and an empty extension. For
// "/app.log" the directory stays "/" instead of becoming empty.
PathParts SplitPath(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view(".")
                         : slash == 0                    ? path.substr(0, 1)
                                                         : path.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  name = name.substr(0, name.size() - ext.size());
  return PathParts{std::string(dir), std::string(name) + "-", std::string(ext)};
}

// Accepts decimal digits only and rejects an empty string. There is no overflow check, so callers
// must pass short fields; the longest one here has four digits.
bool ParseNumber(std::string_view s, int& value) {
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
  }
  return !s.empty();
}

// Reads the rotation time written by BackupName.
std::optional<std::chrono::system_clock::time_point> ParseBackupTime(std::string_view s) {
  if (s.size() != kBackupTimeLayout.size())
    return std::nullopt;
  // Checks every position against the layout first: separators must match exactly and all other
  // positions must be digits. The fixed substr offsets below rely on this.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char layout = kBackupTimeLayout[i];
    bool digit_expected = layout != '-' && layout != 'T' && layout != '.';
    bool is_digit = s[i] >= '0' && s[i] <= '9';
    if (digit_expected != is_digit || (!digit_expected && s[i] != layout))
      return std::nullopt;
  }
  std::tm tm{};
  int year, month, day, hour, minute, second, millis;
  if (!ParseNumber(s.substr(0, 4), year) || !ParseNumber(s.substr(5, 2), month) ||
      !ParseNumber(s.substr(8, 2), day) || !ParseNumber(s.substr(11, 2), hour) ||
      !ParseNumber(s.substr(14, 2), minute) || !ParseNumber(s.substr(17, 2), second) ||
      !ParseNumber(s.substr(20, 3), millis))
    return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, matching gmtime_r in BackupName; mktime would shift the result
  // by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
}

// mkdir -p with 0755 for every directory it makes.
Status MakeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return Ok();
    return Error::FromErrno(ENOTDIR, "mkdir", dir);
  }
  // Creates the parents first. With only "/a" present, "/a/b/c" recurses down to "/a", then makes
  // "/a/b" and "/a/b/c" on the way back. The recursion also ends at a path without a slash or with
  // its only slash in front.
  auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash != 0) {
    Status parent = MakeDirectories(dir.substr(0, slash));
    if (!parent.ok())
      return parent;
  }
  // EEXIST is accepted because another process or thread may create the directory between the stat
  // and this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Error::FromErrno(errno, "mkdir", dir);
  return Ok();
}

// Writes `src` gzip-compressed to `dst` and removes `src`; on failure `dst` is removed.
Status CompressFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid())
    return Error::FromErrno(errno, "open", src);
  // O_TRUNC lets a partial copy left by an interrupted compression be written again from the
  // start.
  UniqueFd out(::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
  if (!out.valid())
    return Error::FromErrno(errno, "open", dst);
  // On success the gzFile owns the descriptor, so `out` has to give it up below or it would be
  // closed twice. On failure `out` still owns it and closes it.
  gzFile gz = gzdopen(out.get(), "wb");
  if (gz == nullptr) {
    ::unlink(dst.c_str());
    return Error("gzip " + dst + ": out of memory");
  }
  (void)out.release();  // gzclose closes it
  std::vector<char> buf(1 << 16);
  bool failed = false;
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(in.get(), buf.data(), buf.size()); });
    // Zero is the end of the file and a negative count is a read error; both leave the loop, but
    // only the error marks the copy as failed.
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      failed = true;
      break;
    }
  }
  in = UniqueFd();
  // gzclose comes first in the condition so that it runs even after a failure. It also writes the
  // last compressed bytes, so its result must be known before the source is removed.
  if (gzclose(gz) != Z_OK || failed) {
    ::unlink(dst.c_str());
    return Error("compress " + src + " failed");
  }
  if (::unlink(src.c_str()) != 0)
    return Error::FromErrno(errno, "remove", src);
  return Ok();
}

}  // namespace

RotatingFile::RotatingFile(std::string path, RotationPolicy policy)
    : path_(std::move(path)), policy_(policy) {}

RotatingFile::~RotatingFile() {
  {
    // The flag is set under the lock so the thread cannot miss it between testing its wait
    // condition and going to sleep. The join then waits for passes already requested, because the
    // thread uses this object's members.
    std::lock_guard lock(maintenance_mutex_);
    stopping_ = true;
  }
  maintenance_cv_.notify_all();
  if (maintenance_thread_.joinable())
    maintenance_thread_.join();
}

std::string RotatingFile::BackupName(std::string_view path,
                                     std::chrono::system_clock::time_point when) {
  PathParts parts = SplitPath(path);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  std::time_t seconds = static_cast<std::time_t>(millis.count() / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // Keeps the directory part exactly as given, so "app.log" gets no "./" in front. The backup
  // stays in the directory of the log, which lets OpenNew use a plain rename.
  auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
  name += parts.prefix;
  AppendZeroPadded(name, tm.tm_year + 1900, 4);
  name.push_back('-');
  AppendZeroPadded(name, tm.tm_mon + 1, 2);
  name.push_back('-');
  AppendZeroPadded(name, tm.tm_mday, 2);
  name.push_back('T');
  AppendZeroPadded(name, tm.tm_hour, 2);
  name.push_back('-');
  AppendZeroPadded(name, tm.tm_min, 2);
  name.push_back('-');
  AppendZeroPadded(name, tm.tm_sec, 2);
  name.push_back('.');
  // Milliseconds are padded to three digits, as the parser expects: 45 ms becomes "045", giving
  // for instance "app-2024-05-01T10-20-30.045.log".
  AppendZeroPadded(name, static_cast<long>(millis.count() % 1000), 3);
  name += parts.ext;
  return name;
}

Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mutex_);
  // A write larger than the limit could not fit even in an empty file, so it is refused before
  // anything is opened or rotated.
  if (data.size() > policy_.max_size_bytes)
    return Error(Format("write length %d exceeds maximum file size %d", data.size(),
                        policy_.max_size_bytes));
  if (!fd_.valid()) {
    Status st = OpenExistingOrNew(data.size());
    if (!st.ok())
      return st;
  }
  // Filling the file exactly is allowed. With a limit of 100 and 90 bytes present, 10 more stay in
  // this file and 11 cause a rotation.
  if (size_ + data.size() > policy_.max_size_bytes) {
    Status st = Rotate();
    if (!st.ok())
      return st;
  }
  if (Status st = WriteAll(fd_.get(), data, path_); !st.ok())
    return st;
  size_ += data.size();
  return Ok();
}

// Expects mutex_ to be held. Asks for maintenance first, so backups left by an earlier run are
// handled even if this run never rotates.
Status RotatingFile::OpenExistingOrNew(std::size_t write_len) {
  RequestMaintenance();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return OpenNew();
    return Wrap(Error::FromErrno(errno, "stat", path_), "error getting log file info");
  }
  // Reaching the limit is enough to rotate here, unlike in Write: with a limit of 100, an existing
  // 90-byte file and a 10-byte write start a new file.
  if (static_cast<std::uint64_t>(st.st_size) + write_len >= policy_.max_size_bytes)
    return Rotate();
  // If the existing file cannot be opened for appending, OpenNew moves it aside and starts another
  // one.
  UniqueFd fd(::open(path_.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC));
  if (!fd.valid())
    return OpenNew();
  fd_ = std::move(fd);
  size_ = static_cast<std::uint64_t>(st.st_size);
  return Ok();
}

// Moves a file already at the path to its backup name before opening, since O_TRUNC would
// otherwise wipe it. fd_ and size_ change only once the new file is open.
Status RotatingFile::OpenNew() {
  PathParts parts = SplitPath(path_);
  Status made = MakeDirectories(parts.dir);
  if (!made.ok())
    return Wrap(made.error(), "can't make directories for new logfile");
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    std::string backup = BackupName(path_, std::chrono::system_clock::now());
    if (::rename(path_.c_str(), backup.c_str()) != 0)
      return Wrap(Error::FromErrno(errno, "rename", path_), "can't rename log file");
  }
  UniqueFd fd(::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid())
    return Wrap(Error::FromErrno(errno, "open", path_), "can't open new logfile");
  fd_ = std::move(fd);
  size_ = 0;
  return Ok();
}

Status RotatingFile::Rotate() {
  // Closes the old file first. If OpenNew then fails, fd_ stays invalid and the next Write goes
  // through OpenExistingOrNew again.
  fd_ = UniqueFd();
  Status st = OpenNew();
  if (!st.ok())
    return st;
  RequestMaintenance();
  return Ok();
}

// Called while Write holds mutex_, so the lock order is mutex_, then maintenance_mutex_. The
// maintenance thread never takes mutex_, which keeps a long compression from blocking writers.
void RotatingFile::RequestMaintenance() {
  std::lock_guard lock(maintenance_mutex_);
  ++maintenance_requested_;
  if (!maintenance_thread_.joinable())
    maintenance_thread_ = std::thread([this] { MaintenanceLoop(); });
  maintenance_cv_.notify_all();
}

void RotatingFile::WaitForMaintenance() {
  std::unique_lock lock(maintenance_mutex_);
  // Takes the request count at the time of the call, so requests made later do not prolong the
  // wait.
  std::uint64_t target = maintenance_requested_;
  maintenance_cv_.wait(lock, [&] { return maintenance_done_ >= target; });
}

void RotatingFile::MaintenanceLoop() {
  std::unique_lock lock(maintenance_mutex_);
  for (;;) {
    maintenance_cv_.wait(
        lock, [this] { return stopping_ || maintenance_done_ < maintenance_requested_; });
    // Reached with equal counters only when stopping, so pending requests are still served before
    // the thread ends.
    if (maintenance_done_ == maintenance_requested_)
      return;
    // Noted before unlocking: one pass answers all requests up to this number. If request 4
    // arrives while a pass for 3 is running, the counters still differ afterwards and another pass
    // follows.
    std::uint64_t target = maintenance_requested_;
    lock.unlock();
    RemoveAndCompressBackups();
    lock.lock();
    maintenance_done_ = target;
    maintenance_cv_.notify_all();
  }
}

// Failures here are not reported: the log file itself is fine, and the next rotation retries.
void RotatingFile::RemoveAndCompressBackups() {
  PathParts parts = SplitPath(path_);
  struct Backup {
    std::string name;
    std::chrono::system_clock::time_point time;
    bool compressed;
  };
  std::vector<Backup> backups;
  DIR* dir = ::opendir(parts.dir.c_str());
  if (dir == nullptr)
    return;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    bool compressed = name.ends_with(kCompressSuffix);
    std::string_view stem =
        compressed ? name.substr(0, name.size() - kCompressSuffix.size()) : name;
    // The length test keeps the unsigned subtraction below from wrapping. The live file never
    // matches: its name lacks the "-" that ends the prefix.
    if (!stem.starts_with(parts.prefix) || !stem.ends_with(parts.ext) ||
        stem.size() < parts.prefix.size() + parts.ext.size())
      continue;
    std::string_view stamp =
        stem.substr(parts.prefix.size(), stem.size() - parts.prefix.size() - parts.ext.size());
    if (auto time = ParseBackupTime(stamp))
      backups.push_back(Backup{std::string(name), *time, compressed});
  }
  ::closedir(dir);
  // Newest first, so the count limit below drops the oldest backups.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> keep;
  std::vector<std::string> remove;
  // A file and its compressed copy (a compression cut short) count as one backup.
  std::set<std::string> preserved;
  auto cutoff = std::chrono::system_clock::now() - policy_.max_age;
  for (Backup& b : backups) {
    std::string stem =
        b.compressed ? b.name.substr(0, b.name.size() - kCompressSuffix.size()) : b.name;
    preserved.insert(stem);
    // The set counts distinct names without ".gz". With max_backups 3, the fourth distinct backup
    // makes the size 4 and is removed, while a plain file and its ".gz" use one place. Zero turns
    // the limit off, as it does for max_age.
    bool too_many =
        policy_.max_backups > 0 && preserved.size() > static_cast<std::size_t>(policy_.max_backups);
    bool too_old = policy_.max_age.count() > 0 && b.time < cutoff;
    if (too_many || too_old)
      remove.push_back(std::move(b.name));
    else
      keep.push_back(std::move(b));
  }
  for (const std::string& name : remove)
    ::unlink((parts.dir + "/" + name).c_str());
  if (!policy_.compress)
    return;
  // Only surviving backups are compressed, so no work is spent on files just deleted.
  for (const Backup& b : keep) {
    if (b.compressed)
      continue;
    std::string src = parts.dir + "/" + b.name;
    (void)CompressFile(src, src + std::string(kCompressSuffix));
  }
}

}  // namespace tools::logging
