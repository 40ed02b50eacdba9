/*
 * Reads process and machine figures from the text files under a /proc root and converts them to
 * seconds and bytes. Each reader loads its file anew, picks out fields by position or by line
 * prefix, and parses them strictly, so an unexpected layout becomes an error instead of a wrong
 * number. CountOpenFds differs in that it counts directory entries. The split fields are views
 * into the loaded text, which therefore has to stay alive while they are used.
 */
#include "tools/metrics/procfs.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace tools::metrics::procfs {
namespace {

// Fields of /proc/<pid>/stat counted from the state field (field 3 of proc(5)).
constexpr std::size_t kUtime = 14 - 3;
// Index 0 is the state field, so field 15 of the manual page is found at index 12.
constexpr std::size_t kStime = 15 - 3;
constexpr std::size_t kStartTime = 22 - 3;
constexpr std::size_t kVsize = 23 - 3;
constexpr std::size_t kRss = 24 - 3;
constexpr std::size_t kBlkioTicks = 42 - 3;

std::string PathOf(const Proc& proc, std::string_view file) {
  return proc.root + "/" + proc.pid + "/" + std::string(file);
}

// Copies the stream to its end rather than asking for the size first, since files under /proc
// commonly report a size of 0.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error::FromErrno(errno, "open", path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class T>
bool ParseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed: "12kB" is refused, and so is an empty view, which is how a
  // missing key from ValueAfter turns into an error in the callers.
  return ec == std::errc() && end == text.data() + text.size();
}

// Runs of blanks, tabs and newlines count as one separator, so no field is ever empty.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) {
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\t') {
      ++i;
    }
    // Trailing white space ends with i equal to start and adds no field.
    if (i > start) {
      fields.push_back(text.substr(start, i - start));
    }
  }
  return fields;
}

// The value that follows `key` on the line of `text` that starts with it.
std::string_view ValueAfter(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A last line without a newline ends at the end of the text; pos then moves past it and the
    // loop stops.
    const std::size_t eol = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, eol - pos);
    if (line.starts_with(key)) {
      auto fields = SplitFields(line.substr(key.size()));
      return fields.empty() ? std::string_view{} : fields.front();
    }
    pos = eol + 1;
  }
  return {};
}

double ClockTicks() {
  const long ticks = sysconf(_SC_CLK_TCK);
  // sysconf returns -1 on failure; the fallback keeps the divisions in ReadStat meaningful.
  return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

}  // namespace

Result<ProcStat> ReadStat(const Proc& proc) {
  auto text = ReadFile(PathOf(proc, "stat"));
  if (!text) {
    return Wrap(text.error(), "tools metrics procfs ReadStat ReadFile failed");
  }
  // The command name is in parentheses and may itself contain spaces and parentheses.
  const auto close = text->rfind(')');
  // Searching from the end finds the parenthesis that closes the command name. In "7 (a) b) S 1"
  // the fields begin at "S", whereas the first ')' would shift every index.
  if (close == std::string::npos) {
    return Error("tools metrics procfs ReadStat malformed stat");
  }
  const auto fields = SplitFields(std::string_view(*text).substr(close + 1));
  // kRss is the highest required index, 21, so at least 22 fields must follow the name.
  if (fields.size() <= kRss) {
    return Error("tools metrics procfs ReadStat malformed stat");
  }
  std::uint64_t utime = 0, stime = 0, start = 0, vsize = 0, blkio = 0;
  std::int64_t rss = 0;
  if (!ParseNumber(fields[kUtime], utime) || !ParseNumber(fields[kStime], stime) ||
      !ParseNumber(fields[kStartTime], start) || !ParseNumber(fields[kVsize], vsize) ||
      !ParseNumber(fields[kRss], rss)) {
    return Error("tools metrics procfs ReadStat malformed stat");
  }
  // The block I/O field is optional: when the line is too short for it the wait time stays 0, but
  // when present it has to parse.
  if (fields.size() > kBlkioTicks && !ParseNumber(fields[kBlkioTicks], blkio)) {
    return Error("tools metrics procfs ReadStat malformed stat");
  }
  const double ticks = ClockTicks();
  ProcStat stat;
  // Times are counted in clock ticks: 1234 ticks at 100 per second are 12.34 seconds.
  stat.user_seconds = static_cast<double>(utime) / ticks;
  stat.system_seconds = static_cast<double>(stime) / ticks;
  stat.iowait_seconds = static_cast<double>(blkio) / ticks;
  stat.start_seconds_since_boot = static_cast<double>(start) / ticks;
  stat.virtual_memory_bytes = vsize;
  // The resident size is counted in pages, so 250 pages of 4096 bytes give 1024000. A negative
  // count is clamped first, as the cast would turn it into a huge number.
  stat.resident_memory_bytes =
      static_cast<std::uint64_t>(rss < 0 ? 0 : rss) * static_cast<std::uint64_t>(getpagesize());
  return stat;
}

Result<std::uint64_t> CountOpenFds(const Proc& proc) {
  std::error_code ec;
  // The error_code overload reports a directory that cannot be opened as a code instead of
  // throwing. The iterator itself skips "." and "..".
  std::filesystem::directory_iterator it(PathOf(proc, "fd"), ec);
  if (ec) {
    return Wrap(Error::FromErrno(ec.value(), "open", PathOf(proc, "fd")),
                "tools metrics procfs CountOpenFds failed");
  }
  std::uint64_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return Wrap(Error::FromErrno(ec.value(), "readdir", PathOf(proc, "fd")),
                  "tools metrics procfs CountOpenFds failed");
    }
    ++count;
  }
  return count;
}

Result<double> ReadMaxFds(const Proc& proc) {
  auto text = ReadFile(PathOf(proc, "limits"));
  if (!text) {
    return Wrap(text.error(), "tools metrics procfs ReadMaxFds ReadFile failed");
  }
  // The soft limit is the first column after the label, so "Max open files 1024 4096 files" yields
  // 1024.
  const std::string_view soft = ValueAfter(*text, "Max open files");
  if (soft == "unlimited") {
    return std::numeric_limits<double>::infinity();
  }
  std::uint64_t limit = 0;
  if (!ParseNumber(soft, limit)) {
    return Error("tools metrics procfs ReadMaxFds malformed limits");
  }
  return static_cast<double>(limit);
}

Result<double> ReadBootTime(const Proc& proc) {
  // This file describes the machine and lies directly under the root; proc.pid plays no part.
  auto text = ReadFile(proc.root + "/stat");
  if (!text) {
    return Wrap(text.error(), "tools metrics procfs ReadBootTime ReadFile failed");
  }
  std::uint64_t btime = 0;
  if (!ParseNumber(ValueAfter(*text, "btime"), btime)) {
    return Error("tools metrics procfs ReadBootTime malformed stat");
  }
  return static_cast<double>(btime);
}

Result<std::uint64_t> ReadMemTotal(const Proc& proc) {
  auto text = ReadFile(proc.root + "/meminfo");
  if (!text) {
    return Wrap(text.error(), "tools metrics procfs ReadMemTotal ReadFile failed");
  }
  std::uint64_t kib = 0;
  if (!ParseNumber(ValueAfter(*text, "MemTotal:"), kib)) {
    return Error("tools metrics procfs ReadMemTotal malformed meminfo");
  }
  // The file gives the amount in units of 1024 bytes, and ValueAfter leaves the "kB" suffix
  // behind: "MemTotal: 2048 kB" becomes 2097152.
  return kib * 1024;
}

}  // namespace tools::metrics::procfs
