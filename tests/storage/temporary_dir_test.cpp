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

// A slot of the note log: the note, then zeros up to the slot's end.
std::string Slot(std::string_view note) {
  std::string slot(note);
  slot.resize(512, '\0');
  return slot;
}

TEST_F(TemporaryDirTest, SettledNotesFreeTheirSlotsAndLiveOnesSurviveACrash) {
  // More notes than one growth of the log holds, most settled, some live when the process dies:
  // exactly the live ones are recovered, whatever slot they took.
  InAKilledProcess([&] {
    TemporaryDir dir{ConfinedDir(Root().string())};
    std::vector<std::unique_ptr<PendingObject>> live;
    for (int i = 0; i < 600; ++i) {
      auto note = dir.NotePending("b1/" + std::to_string(i));
      if (!note.ok())
        return;
      if (i % 100 == 7)
        live.push_back(std::move(*note));
      else
        (*note)->Settle();
    }
    for (int i = 0; i < 300; ++i) {  // reuses the settled slots
      auto note = dir.NotePending("b2/" + std::to_string(i));
      if (!note.ok())
        return;
      (*note)->Settle();
    }
    Die();
  });
  for (const char* name : {"7", "107", "207", "307", "407", "507", "8"})
    testing::WriteWhole(Root() / "b1" / name, "placed");

  EXPECT_THAT(Recover({"b1/107"}),
              UnorderedElementsAre("b1/7", "b1/207", "b1/307", "b1/407", "b1/507"));
  EXPECT_THAT(asked_,
              UnorderedElementsAre("b1/7", "b1/107", "b1/207", "b1/307", "b1/407", "b1/507"));
  EXPECT_EQ(testing::Snapshot(Root() / "b1"),
            (std::map<std::string, std::string>{{"107", "placed"}, {"8", "placed"}}));
  EXPECT_TRUE(fs::is_empty(Tmp()));
}

TEST_F(TemporaryDirTest, NotesThatNameNoSingleObjectAreIgnored) {
  // An area without a lock file is left over; its notes are read like any other, those of the
  // note log and the files an earlier version wrote one per note.
  const fs::path area = Tmp() / "0000000000000001";
  testing::WriteWhole(area / "pending-1", "b1\n");                            // a whole bucket
  testing::WriteWhole(area / "pending-2", "../root-outside/sentinel.txt\n");  // outside the root
  testing::WriteWhole(area / "pending-3", ".tmp/0000000000000002/x\n");       // the temp dir
  testing::WriteWhole(area / "pending-4", "b1/a.txt");                        // cut short
  testing::WriteWhole(area / "pending-5", "");
  testing::WriteWhole(area / "pending.log",
                      Slot("") + Slot("b1\n") + Slot("../root-outside/sentinel.txt\n") +
                          Slot("b1/a.txt") +                       // cut short
                          Slot(std::string("b1/a.t\0xt\n", 11)) +  // torn
                          Slot("\n") + "b1/a.txt\n");              // a slot cut short at the end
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
