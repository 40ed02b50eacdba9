/*
 * Runs real programs, most of them short sh scripts, through RunChild and compares the outcome's
 * failure text and kept standard error with what is expected. A parameter table covers the ways a
 * child ends by itself. The cancellation tests share a helper that waits for a marker file from
 * the child before it cancels the context, so the signal meets a running script and not one still
 * being started.
 */
#include "tools/core/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tools {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One row of the table. An empty error skips the ChildError check, so KilledBySignal compares the
// failure text alone.
struct ChildCase {
  const char* name;
  std::vector<std::string> argv;
  std::string failure;  // expected ChildOutcome::failure
  std::string error;    // expected ChildError text ("" when the run succeeds)
};

class ChildCases : public ::testing::TestWithParam<ChildCase> {};

TEST_P(ChildCases, EndsAsExpected) {
  const ChildCase& c = GetParam();
  ChildOptions options;
  options.env["CHILD_TEST_VALUE"] = "from the parent";
  const ChildOutcome outcome = RunChild(Context::Background(), c.argv, options);
  EXPECT_EQ(outcome.failure, c.failure);
  if (!c.error.empty()) {
    EXPECT_EQ(ChildError(outcome).Text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildCases,
    ::testing::Values(
        ChildCase{"Success", {"sh", "-c", "echo to stdout; exit 0"}, "", ""},
        ChildCase{"ExitStatusWithItsStandardError",
                  {"sh", "-c", "echo to stdout; echo first >&2; echo why >&2; exit 3"},
                  "exit status 3",
                  "exit status 3: first\nwhy"},
        // The arguments reach the program as they are: no shell sees them.
        ChildCase{"ArgumentsAreNotInterpreted",
                  {"sh", "-c", "printf '%s|%s' \"$1\" \"$CHILD_TEST_VALUE\" >&2; exit 1", "sh",
                   "$(id); `x` * > /tmp/never 'q'"},
                  "exit status 1",
                  "exit status 1: $(id); `x` * > /tmp/never 'q'|from the parent"},
        ChildCase{"MissingProgram",
                  {"no-such-program-for-child-tests"},
                  "start no-such-program-for-child-tests: No such file or directory",
                  "start no-such-program-for-child-tests: No such file or directory: "},
        ChildCase{"KilledBySignal", {"sh", "-c", "kill -KILL $$"}, "signal: Killed", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunChild, KeepsOnlyTheEndOfALongStandardError) {
  ChildOptions options;
  // The numbered lines are far longer than this limit, so the expected tail is exactly 1000 bytes
  // and must still hold the reason, which is written last.
  options.max_stderr = 1000;
  // About 1 MiB of numbered lines, then the line that explains the failure.
  const ChildOutcome outcome =
      RunChild(Context::Background(), {"sh", "-c", "seq 1 150000 >&2; echo the reason >&2; exit 2"},
               options);
  EXPECT_EQ(outcome.failure, "exit status 2");
  EXPECT_EQ(outcome.stderr_tail.size(), 1000u);
  EXPECT_THAT(outcome.stderr_tail, ::testing::EndsWith("149999\n150000\nthe reason\n"));
}

// Starts `script` (which touches "$1" once it runs) and cancels the context once it runs.
ChildOutcome RunAndCancel(const std::string& script, std::chrono::milliseconds grace) {
  // The process id keeps test processes that run side by side from seeing each other's marker.
  const std::string marker =
      std::filesystem::path(::testing::TempDir()) / ("child-started-" + std::to_string(::getpid()));
  // A marker left by an earlier run would make the canceller fire before this script has started.
  std::filesystem::remove(marker);
  ContextWithCancel ctx = WithCancel(Context::Background());
  std::jthread canceller([&] {
    // After 30 seconds the context is cancelled even without a marker, so a script that never
    // starts can't leave RunChild waiting for the end of a 1000 second sleep.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  ChildOptions options;
  options.kill_grace = grace;
  // With sh -c the first argument after the script becomes $0, so the marker is the script's $1.
  ChildOutcome outcome = RunChild(ctx.ctx, {"sh", "-c", script, "sh", marker}, options);
  std::filesystem::remove(marker);
  return outcome;
}

TEST(RunChild, EndingTheContextEndsTheChildEvenWhenTheCallerBlocksStopSignals) {
  // The service blocks SIGTERM in every thread; the child must not inherit that.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  // exec puts sleep in the shell's place, so the signal reaches the process that is waited for.
  // The grace of 60s is long on purpose: a child that had inherited the blocked SIGTERM would
  // outlast it and end as Killed, not Terminated.
  const ChildOutcome outcome = RunAndCancel("echo working >&2; touch \"$1\"; exec sleep 1000", 60s);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(outcome.failure, "context canceled (signal: Terminated)");
  EXPECT_EQ(outcome.stderr_tail, "working\n");
}

TEST(RunChild, AChildThatIgnoresTerminationIsKilledAfterTheGrace) {
  // An ignored signal stays ignored across exec, so sleep ignores SIGTERM as the shell did and
  // only SIGKILL, after 200ms, ends it.
  const ChildOutcome outcome = RunAndCancel("trap '' TERM; touch \"$1\"; exec sleep 1000", 200ms);
  EXPECT_EQ(outcome.failure, "context canceled (signal: Killed)");
}

TEST(RunChild, AnEndedContextStartsNothing) {
  ContextWithCancel ctx = WithCancel(Context::Background());
  ctx.cancel();
  const std::string marker = std::filesystem::path(::testing::TempDir()) / "never-started";
  const ChildOutcome outcome = RunChild(ctx.ctx, {"touch", marker});
  // No signal in parentheses follows here, unlike in the tests above, because there was no child
  // to end.
  EXPECT_EQ(outcome.failure, "context canceled");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace tools
