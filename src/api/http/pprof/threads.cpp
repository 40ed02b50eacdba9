/*
 * Lists the threads from /proc and collects their stacks one at a time. DumpThreadStacks publishes
 * a thread id in the shared capture record and signals that thread; its handler fills in the
 * frames and posts a semaphore, and the dumping thread copies them out and symbolizes them. The
 * record has room for one stack, so capture_mu is held for the whole dump.
 */
#include "src/api/http/pprof/threads.hpp"

#include <dirent.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "src/api/http/pprof/symbolizer.hpp"

namespace file_storage::api::http::pprof {

namespace {

constexpr int kMaxFrames = 64;
// Frames of the capture itself (the signal handler and the kernel's return trampoline).
constexpr int kCaptureFrames = 2;
constexpr long kAnswerWaitNs = 200'000'000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fields of /proc/<pid>/task/<tid>/stat after the name: state is the first, utime and stime
// the 12th and 13th.
ThreadInfo ReadThread(int tid) {
  // A thread may end while it is being read; what could not be read keeps its default, such as
  // state '?'.
  ThreadInfo info;
  info.tid = tid;
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  info.name = ReadFile(dir + "/comm");
  if (!info.name.empty() && info.name.back() == '\n')
    info.name.pop_back();
  const std::string stat = ReadFile(dir + "/stat");
  // The name stands in parentheses and may itself contain spaces or ')', so the last one ends it:
  // "12 (a) b) S 1" leaves " S 1".
  const auto close = stat.rfind(')');
  if (close == std::string::npos)
    return info;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field)
    fields.push_back(field);
  if (!fields.empty())
    info.state = fields[0][0];
  // Index 12 must exist before both counters are read. At 100 ticks a second, 150 + 50 ticks make
  // 2.00 seconds.
  if (fields.size() > 12) {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    info.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  }
  return info;
}

// The one capture under way: the thread asked, and what it recorded.
struct Capture {
  std::atomic<int> target{0};
  std::atomic<int> answered{0};
  void* frames[kMaxFrames];
  int depth = 0;
  sem_t done;
};
Capture capture;
std::mutex capture_mu;

int SignalNumber() {
  return SIGRTMIN + 7;
}

// Runs on the signalled thread, between any two of its instructions, so errno is put back for the
// code it interrupted. A signal handled after the wait was given up finds another target and
// records nothing.
void RecordStack(int) {
  const int saved_errno = errno;
  const int self = static_cast<int>(::syscall(SYS_gettid));
  if (capture.target.load() == self) {
    capture.depth = ::backtrace(capture.frames, kMaxFrames);
    // Stored after the frames and depth, so whoever reads its own target here also sees the
    // complete stack.
    capture.answered.store(self);
    ::sem_post(&capture.done);
  }
  errno = saved_errno;
}

void InstallHandler() {
  ::sem_init(&capture.done, 0, 0);
  // backtrace loads its unwinder on first use; that must not happen inside a signal handler.
  void* warm[1];
  ::backtrace(warm, 1);
  struct sigaction sa {};
  sa.sa_handler = RecordStack;
  // Lets system calls that support it resume after the signal instead of failing with EINTR in the
  // thread being asked.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SignalNumber(), &sa, nullptr);
}

// Asks `tid` for its stack and waits a little for the answer.
bool CaptureStack(int tid, std::vector<void*>& frames) {
  // The caller must hold capture_mu. Both values are set before the signal goes out, since the
  // handler may run at once.
  capture.answered.store(0);
  capture.target.store(tid);
  // Fails for a thread that ended after it was listed, so no time is spent waiting for it.
  if (::syscall(SYS_tgkill, ::getpid(), tid, SignalNumber()) != 0) {
    capture.target.store(0);
    return false;
  }
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  // Carries the overflow into seconds: 900'000'000 + 200'000'000 ns becomes one more second and
  // 100'000'000 ns.
  until.tv_nsec += kAnswerWaitNs;
  until.tv_sec += until.tv_nsec / 1'000'000'000;
  until.tv_nsec %= 1'000'000'000;
  // A wake-up alone proves nothing: it may be a leftover post or an interrupted wait. The loop
  // ends when this thread has answered or the absolute deadline passes.
  while (capture.answered.load() != tid) {
    if (::sem_timedwait(&capture.done, &until) != 0 && errno == ETIMEDOUT) {
      capture.target.store(0);
      return false;
    }
  }
  capture.target.store(0);
  // Bounded by depth, so a stack of one frame yields an empty list and not a reversed range.
  const int skip = std::min(capture.depth, kCaptureFrames);
  frames.assign(capture.frames + skip, capture.frames + capture.depth);
  return true;
}

}  // namespace

std::vector<ThreadInfo> ListThreads() {
  std::vector<ThreadInfo> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr)
    return threads;
  while (dirent* entry = ::readdir(dir)) {
    int tid = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::char_traits<char>::length(name), tid);
    // Passes over "." and "..", and names with anything after the digits.
    if (ec == std::errc() && *end == '\0')
      threads.push_back(ReadThread(tid));
  }
  ::closedir(dir);
  std::sort(threads.begin(), threads.end(),
            [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return threads;
}

std::string FormatThreads(const std::vector<ThreadInfo>& threads) {
  std::string out = "threads: " + std::to_string(threads.size()) + "\n";
  char line[256];
  for (const ThreadInfo& t : threads) {
    std::snprintf(line, sizeof line, "%d %s state=%c cpu=%.2fs\n", t.tid, t.name.c_str(), t.state,
                  t.cpu_seconds);
    out += line;
  }
  return out;
}

std::string DumpThreadStacks() {
  static std::once_flag installed;
  // The handler and semaphore must exist before the first signal, whose default action would end
  // the process.
  std::call_once(installed, InstallHandler);
  std::lock_guard lock(capture_mu);
  const Symbolizer& symbols = Symbolizer::Instance();
  const auto threads = ListThreads();
  std::string out = "threads: " + std::to_string(threads.size()) + "\n";
  char line[512];
  for (const ThreadInfo& t : threads) {
    std::snprintf(line, sizeof line, "\nthread %d \"%s\" state=%c:\n", t.tid, t.name.c_str(),
                  t.state);
    out += line;
    std::vector<void*> frames;
    if (!CaptureStack(t.tid, frames)) {
      out += "  (no stack: the thread did not answer the signal)\n";
      continue;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
      std::snprintf(line, sizeof line, "  #%zu 0x%zx ", i, static_cast<std::size_t>(address));
      std::string name = symbols.Name(address);
      out += line + (name.empty() ? "??" : name) + "\n";
    }
  }
  return out;
}

}  // namespace file_storage::api::http::pprof
