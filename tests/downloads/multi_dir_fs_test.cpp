/*
 * Checks a file lookup that tries several root directories in order. Each test starts with two
 * roots, "one" and "two", on disk and builds its own MultiDirFS over one, both or none of them.
 * The tests cover which root wins, what names and links can reach, and how failures are reported.
 */
#include "src/services/multi_dir_fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/storage/temp_root.hpp"

namespace file_storage::services {
namespace {

namespace fs = std::filesystem;
using testing::WriteWhole;

class MultiDirFSTest : public ::testing::Test {
 protected:
  MultiDirFSTest() {
    // The same name gets different content in each root, so the text read tells which root served
    // it.
    WriteWhole(first() / "both.txt", "first");
    WriteWhole(second() / "both.txt", "second");
    WriteWhole(second() / "only-second" / "f.txt", "deep");
    // This file lies one level above both roots, as the target for attempts to climb out.
    WriteWhole(temp_.root() / "top.txt", "top");
  }
  fs::path first() const { return temp_.root() / "one"; }
  fs::path second() const { return temp_.root() / "two"; }

  // Folds success and failure into one string, so a test can compare content or just the "error:"
  // prefix.
  std::string Read(const MultiDirFS& dirs, std::string_view name) {
    auto opened = dirs.Open(name);
    if (!opened.ok())
      return "error: " + opened.error().Text();
    auto text = opened->File->ReadAll();
    return text.ok() ? *text : "read error";
  }

  testing::TempRoot temp_;
};

TEST_F(MultiDirFSTest, TheFirstRootHoldingTheNameWins) {
  MultiDirFS dirs({first().string(), second().string()});
  EXPECT_EQ(Read(dirs, "/both.txt"), "first");
  EXPECT_EQ(Read(dirs, "/only-second/f.txt"), "deep");
  auto opened = dirs.Open("/only-second/f.txt");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->RootDir, second().string());
  auto info = opened->File->Stat();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Name, "f.txt");
  EXPECT_EQ(info->Size, 4);
  EXPECT_FALSE(info->IsDir);
}

TEST_F(MultiDirFSTest, NamesCannotLeaveTheRoots) {
  fs::create_symlink(temp_.outside() / "sentinel.txt", first() / "link-out");
  fs::create_symlink(temp_.root() / "top.txt", first() / "link-up");
  // The relative target is resolved from the link's own directory, so it stays in the first root.
  fs::create_symlink("both.txt", first() / "link-in");
  MultiDirFS dirs({first().string()});
  // This becomes "/top.txt", which the first root does not hold, although the directory above it
  // does.
  EXPECT_EQ(Read(dirs, "/../top.txt").substr(0, 6), "error:");
  EXPECT_EQ(Read(dirs, "../../root-outside/sentinel.txt").substr(0, 6), "error:");
  EXPECT_EQ(Read(dirs, "/link-out").substr(0, 6), "error:");
  EXPECT_EQ(Read(dirs, "/link-up").substr(0, 6), "error:");
  // A link that stays inside the root is followed.
  EXPECT_EQ(Read(dirs, "/link-in"), "first");
  // ".." is resolved before the lookup, as if the name were absolute.
  EXPECT_EQ(Read(dirs, "/../../both.txt"), "first");
}

TEST_F(MultiDirFSTest, TheLastFailureIsWrappedWhenEveryRootFails) {
  MultiDirFS dirs({first().string(), second().string()});
  auto opened = dirs.Open("/missing.txt");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Message(), "storage multiDirFS Open multiErr failed");
  EXPECT_EQ(opened.error().Cause()->Message(), "storage multiDirFS Open Open failed");
  EXPECT_TRUE(opened.error().IsNotExist());
  // The text must name the path under the second root, the last one tried.
  EXPECT_NE(opened.error().Text().find((second() / "missing.txt").string()), std::string::npos);
}

TEST_F(MultiDirFSTest, OpenWithoutRootsStopsTheProcess) {
  MultiDirFS dirs({});
  // The panic record goes to the system logger's outputs, not to standard error.
  EXPECT_DEATH((void)dirs.Open("/x"), "");
}

}  // namespace
}  // namespace file_storage::services
