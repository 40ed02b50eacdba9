// The processes' areas in the temporary directory: a live area is never touched by another
// instance's recovery; the area of a process that died is removed, with the objects its notes
// name whose records never committed.
#include "src/repository/temporary_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/storage/temp_root.hpp"

namespace file_storage::repository {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Runs `work` in a child process, which kills itself the way a crash ends a process (no
// destructor, no clean-up) by calling Die() while its work is in the middle.
void Die() {
  ::raise(SIGKILL);
}
void InAKilledProcess(const std::function<void()>& work) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    work();
    ::_exit(1);  // the work failed before it could die
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child's work failed";
}

class TemporaryDirTest : public ::testing::Test {
 protected:
  fs::path Root() const { return temp_.root(); }
  fs::path Tmp() const { return Root() / ".tmp"; }

  // Recovers with the given committed records; remembers the paths asked about.
  std::vector<std::string> Recover(const std::vector<std::string>& committed) {
    TemporaryDir dir{ConfinedDir(Root().string())};
    auto removed = dir.RecoverAbandoned([&](std::string_view rel) -> tools::Result<bool> {
      asked_.emplace_back(rel);
      return std::find(committed.begin(), committed.end(), rel) != committed.end();
    });
    EXPECT_TRUE(removed.ok()) << removed.error().Text();
    return removed.ok() ? *removed : std::vector<std::string>{};
  }

  testing::TempRoot temp_;
  std::vector<std::string> asked_;
};

TEST_F(TemporaryDirTest, ADeadProcessesAreaGoesWithItsUncommittedObjects) {
  InAKilledProcess([&] {
    TemporaryDir dir{ConfinedDir(Root().string())};
    auto file = dir.CreateFile();
    auto kept = dir.NotePending("b1/kept.txt");
    auto dropped = dir.NotePending("b1/dropped.txt");
    auto tree = dir.NotePending("b1/tree");
    auto unplaced = dir.NotePending("b1/never-placed.txt");
    if (!file.ok() || !kept.ok() || !dropped.ok() || !tree.ok() || !unplaced.ok())
      return;
    testing::WriteWhole(Root() / "b1" / "kept.txt", "committed");
    testing::WriteWhole(Root() / "b1" / "dropped.txt", "rolled back");
    testing::WriteWhole(Root() / "b1" / "tree" / "sub" / "a.txt", "half unpacked");
    if (::write(file->fd(), "partial", 7) == 7)
      Die();
  });
  testing::WriteWhole(Root() / "b1" / "by-hand.txt", "copied in by hand");
  testing::WriteWhole(Tmp() / "upload-0123456789abcdef", "left by an earlier version");
  ASSERT_EQ(testing::TemporaryFiles(Root()).size(), 6u)
      << ::testing::PrintToString(testing::TemporaryFiles(Root()));

  EXPECT_THAT(Recover({"b1/kept.txt"}),
              UnorderedElementsAre("b1/dropped.txt", "b1/tree", "b1/never-placed.txt"));
  EXPECT_THAT(asked_, UnorderedElementsAre("b1/kept.txt", "b1/dropped.txt", "b1/tree",
                                           "b1/never-placed.txt"));
  EXPECT_EQ(testing::Snapshot(Root() / "b1"),
            (std::map<std::string, std::string>{{"by-hand.txt", "copied in by hand"},
                                                {"kept.txt", "committed"}}));
  EXPECT_TRUE(fs::is_empty(Tmp()));
}

TEST_F(TemporaryDirTest, LiveAreasOfOtherInstancesAreLeftAlone) {
  {
    // Two instances on one root: each holds its area's lock through its own open file.
    TemporaryDir first{ConfinedDir(Root().string())};
    TemporaryDir second{ConfinedDir(Root().string())};
    auto first_file = first.CreateFile();
    ASSERT_TRUE(first_file.ok()) << first_file.error().Text();
    auto first_note = first.NotePending("b1/first.txt");
    ASSERT_TRUE(first_note.ok()) << first_note.error().Text();
    testing::WriteWhole(Root() / "b1" / "first.txt", "placed, not committed yet");
    auto second_file = second.CreateFile();
    ASSERT_TRUE(second_file.ok()) << second_file.error().Text();
    const std::vector<std::string> live = testing::TemporaryFiles(Root());
    ASSERT_EQ(live.size(), 3u);

    // A third instance starting now, and each of the two, recover nothing of the others.
    EXPECT_THAT(Recover({}), IsEmpty());
    for (TemporaryDir* dir : {&first, &second}) {
      auto removed =
          dir->RecoverAbandoned([](std::string_view) -> tools::Result<bool> { return false; });
      ASSERT_TRUE(removed.ok()) << removed.error().Text();
      EXPECT_THAT(*removed, IsEmpty());
    }
    EXPECT_THAT(asked_, IsEmpty());
    EXPECT_EQ(testing::TemporaryFiles(Root()), live);
    EXPECT_EQ(testing::ReadWhole(Root() / "b1" / "first.txt"), "placed, not committed yet");
    (*first_note)->Settle();
  }
  // Settled and released, the areas leave nothing behind.
  EXPECT_TRUE(fs::is_empty(Tmp()));
}

TEST_F(TemporaryDirTest, NotesThatNameNoSingleObjectAreIgnored) {
  // An area without a lock file is left over; its notes are read like any other.
  const fs::path area = Tmp() / "0000000000000001";
  testing::WriteWhole(area / "pending-1", "b1\n");                            // a whole bucket
  testing::WriteWhole(area / "pending-2", "../root-outside/sentinel.txt\n");  // outside the root
  testing::WriteWhole(area / "pending-3", ".tmp/0000000000000002/x\n");       // the temp dir
  testing::WriteWhole(area / "pending-4", "b1/a.txt");                        // cut short
  testing::WriteWhole(area / "pending-5", "");
  testing::WriteWhole(Root() / "b1" / "a.txt", "stays");
  testing::WriteWhole(Tmp() / "0000000000000002" / "x", "removed as a leftover area");

  EXPECT_THAT(Recover({}), IsEmpty());
  EXPECT_THAT(asked_, IsEmpty());
  EXPECT_EQ(testing::ReadWhole(Root() / "b1" / "a.txt"), "stays");
  EXPECT_EQ(testing::ReadWhole(temp_.outside() / "sentinel.txt"), "outside the root");
  EXPECT_TRUE(fs::is_empty(Tmp()));
}

}  // namespace
}  // namespace file_storage::repository
