/*
 * Spawns a program with its standard error tied to a pipe, then sits in one poll loop until the
 * child ends. The loop watches the child's pidfd, the pipe and an eventfd that the context's
 * callback writes, so exit, output and cancellation reach the same thread. Output collects in a
 * bounded tail, and cancellation turns into SIGTERM and later SIGKILL. Once the child has started,
 * control reaches waitpid, whose status becomes the outcome's failure text unless watching itself
 * failed.
 */
#include "tools/core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "tools/core/fd_io.hpp"
#include "tools/core/unique_fd.hpp"

extern char** environ;

namespace tools {
namespace {

// The inherited environment with `overrides` set.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without "=" gives npos here, so the whole entry counts as its name.
    const std::string_view name = entry.substr(0, entry.find('='));
    // Overridden names are left out first, so the list does not hold both the old and the new
    // value of a variable.
    if (!overrides.contains(std::string(name)))
      env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides)
    env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into the strings' own buffers, so `texts` must outlive the result and stay
// unchanged. The closing null is how the spawn call finds the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Keeps the last `limit` bytes of what is appended, copying only now and then.
class Tail {
 public:
  explicit Tail(std::size_t limit) : limit_(limit) {}
  void Append(const char* data, std::size_t n) {
    text_.append(data, n);
    // The slack makes trimming rare: with a limit of 65536 the text grows past 196608 bytes before
    // it is cut back to 65536, so more than 131072 bytes arrive between two cuts.
    if (text_.size() > 2 * limit_ + (64 << 10))
      text_.erase(0, text_.size() - limit_);
  }
  std::string Take() {
    // Append may leave more than the limit behind, so the exact cut happens here.
    if (text_.size() > limit_)
      text_.erase(0, text_.size() - limit_);
    return std::move(text_);
  }

 private:
  std::size_t limit_;
  std::string text_;
};

// Reads what the pipe holds now; false once the writers are all gone.
bool Drain(int fd, Tail& tail) {
  char buffer[16 << 10];
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n > 0) {
      tail.Append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // Needs a non-blocking descriptor, or the read after the last byte would hang. End of file (0)
    // and any other read error both give false, which ends the watch on the pipe.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

std::string Describe(int wait_status) {
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    // Empty text stands for success, as ChildOutcome::ok() expects.
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(wait_status))
    return std::string("signal: ") + ::strsignal(WTERMSIG(wait_status));
  return "ended with wait status " + std::to_string(wait_status);
}

struct SpawnSetup {
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same spawn objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

ChildOutcome RunChild(const Context& ctx, const std::vector<std::string>& argv,
                      const ChildOptions& options) {
  ChildOutcome outcome;
  if (argv.empty()) {
    outcome.failure = "start: no program named";
    return outcome;
  }
  const std::string start = "start " + argv[0] + ": ";
  if (std::optional<Error> ended = ctx.Err()) {
    outcome.failure = ended->Text();
    return outcome;
  }

  int pipe_fds[2];
  // Close-on-exec keeps both ends out of programs started elsewhere in the process; the duplicate
  // made on descriptor 2 does not carry the flag, so the child keeps that one.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    outcome.failure = start + std::strerror(errno);
    return outcome;
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
  // The service blocks or catches its stop signals; the child must die of them as usual.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> arg_pointers = Pointers(args);
  std::vector<char*> env_pointers = Pointers(env);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0].c_str(), &setup.actions, &setup.attr,
                                     arg_pointers.data(), env_pointers.data());
  if (spawned != 0) {
    // posix_spawnp returns the error number itself instead of setting errno.
    outcome.failure = start + std::strerror(spawned);
    return outcome;
  }
  // While this process held a write end, the pipe would never report end of file.
  write_end = UniqueFd();
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

  // A pidfd becomes readable when the process ends, so poll can wait for the exit together with
  // the pipe. The pid is not reused before waitpid below, which keeps the kill calls aimed at this
  // child.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Tail tail(options.max_stderr);
  bool stopping = false;
  if (!exited.valid() || !wake.valid()) {
    outcome.failure = std::string("watch ") + argv[0] + ": " + std::strerror(errno);
    ::kill(pid, SIGKILL);
    stopping = true;
  } else {
    // If the context has ended since the check above, the callback runs right here and the
    // eventfd's count is already set for the first poll.
    const Context::Callback on_done = ctx.OnDone([fd = wake.get()] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    });
    bool pipe_open = true;
    std::optional<Clock::time_point> kill_at;
    for (;;) {
      // Poll skips a negative descriptor; a pipe whose writers are gone would otherwise report a
      // hangup on every round.
      pollfd fds[3] = {{exited.get(), POLLIN, 0},
                       {pipe_open ? read_end.get() : -1, POLLIN, 0},
                       {wake.get(), POLLIN, 0}};
      int timeout = -1;
      if (kill_at) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*kill_at - Clock::now());
        // The cast drops fractions, so one is added: 2.7 ms left becomes 2, then 3, and the
        // timeout does not run out before `kill_at`.
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()) + 1);
      }
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
        // Nothing could be watched any more: the child must not outlive the wait below.
        outcome.failure = std::string("watch ") + argv[0] + ": " + std::strerror(errno);
        ::kill(pid, SIGKILL);
        break;
      }
      if ((fds[2].revents & POLLIN) != 0 && !stopping) {
        stopping = true;
        ::kill(pid, SIGTERM);
        kill_at = Clock::now() + options.kill_grace;
      }
      if (kill_at && Clock::now() >= *kill_at) {
        ::kill(pid, SIGKILL);
        // Cleared so that SIGKILL is sent once.
        kill_at.reset();
      }
      // Any event counts, since a closed pipe may report POLLHUP without POLLIN.
      if (pipe_open && fds[1].revents != 0)
        pipe_open = Drain(read_end.get(), tail);
      if ((fds[0].revents & POLLIN) != 0) {
        // What the child wrote before it ended is in the pipe; a grandchild that kept the pipe
        // open is not waited for.
        if (pipe_open)
          Drain(read_end.get(), tail);
        break;
      }
    }
  }

  int wait_status = 0;
  RetryOnEintr([&] { return ::waitpid(pid, &wait_status, 0); });
  outcome.stderr_tail = tail.Take();
  // A failure to watch takes precedence over the status of the kill it led to.
  if (!outcome.failure.empty())
    return outcome;
  std::string ended = Describe(wait_status);
  // A child that still exits with 0 after SIGTERM counts as a success. Otherwise the context's
  // error leads, as in "context canceled (signal: Terminated)".
  if (stopping && !ended.empty()) {
    if (std::optional<Error> err = ctx.Err())
      ended = err->Text() + " (" + ended + ")";
  }
  outcome.failure = std::move(ended);
  return outcome;
}

Error ChildError(const ChildOutcome& outcome) {
  std::string_view text = outcome.stderr_tail;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  return Error(outcome.failure + ": " + std::string(text));
}

}  // namespace tools
