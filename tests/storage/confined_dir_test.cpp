// The root descriptor is opened once and reused: a root that is moved away, replaced or removed
// while the service runs must be followed, and nothing may be written into the old tree.
#include "src/repository/confined_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/storage/temp_root.hpp"

namespace file_storage::repository {
namespace {

namespace fs = std::filesystem;
using testing::ReadWhole;
using testing::WriteWhole;

std::string Read(const ConfinedDir& dir, std::string_view rel) {
  auto fd = dir.Open(rel, O_RDONLY);
  if (!fd.ok())
    return "error: " + fd.error().Text();
  char buf[64];
  const ssize_t n = ::read(fd->get(), buf, sizeof buf);
  return n < 0 ? "read failed" : std::string(buf, static_cast<std::size_t>(n));
}

TEST(ConfinedDirRoot, FollowsARootThatWasMovedAwayReplacedOrRemoved) {
  testing::TempRoot temp;
  const fs::path root = temp.root();
  const fs::path old_root = temp.root().string() + ".old";
  WriteWhole(root / "a.txt", "first tree");
  const ConfinedDir dir(root.string());
  const ConfinedDir copy = dir;
  ASSERT_EQ(Read(dir, "a.txt"), "first tree");

  // Moved away and replaced: a name only the new tree has is found at once, and writes go to
  // the new tree even though the old one still exists under another name.
  fs::rename(root, old_root);
  WriteWhole(root / "b.txt", "second tree");
  EXPECT_EQ(Read(copy, "b.txt"), "second tree");
  ASSERT_TRUE(dir.MkdirAll("made/below", 0755).ok());
  auto created = dir.Open("made/below/c.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_TRUE(fs::exists(root / "made" / "below" / "c.txt"));
  EXPECT_FALSE(fs::exists(old_root / "made"));
  auto parent = dir.OpenParent("b.txt");
  ASSERT_TRUE(parent.ok());
  ASSERT_EQ(::unlinkat(parent->dir.get(), parent->name.c_str(), 0), 0);
  EXPECT_EQ(ReadWhole(old_root / "a.txt"), "first tree");

  // Removed: the error names the missing root, as when nothing was cached.
  fs::remove_all(root);
  auto missing = dir.Open("a.txt", O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().Text(), tools::Error::FromErrno(ENOENT, "open", root.string()).Text());
  EXPECT_FALSE(dir.MkdirAll("x", 0755).ok());

  // Made again: served from the new directory.
  WriteWhole(root / "d.txt", "third tree");
  EXPECT_EQ(Read(dir, "d.txt"), "third tree");
}

// The kernel reads a path up to its first NUL: a name holding one must not reach the file or
// directory named by the part before it, for reading, creating or removing.
TEST(ConfinedDirNames, ANameHoldingNulIsNotFound) {
  testing::TempRoot temp;
  WriteWhole(temp.root() / "b1" / "a.txt", "stored");
  const ConfinedDir dir(temp.root().string());
  using namespace std::string_literals;
  for (const std::string& rel : {"b1/a.txt\0.html"s, "b1\0/a.txt"s, "b1/\0"s}) {
    SCOPED_TRACE(::testing::PrintToString(rel));
    auto opened = dir.Open(rel, O_RDONLY);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().IsNotExist()) << opened.error().Text();
    auto created = dir.Open(rel, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.error().IsNotExist()) << created.error().Text();
    EXPECT_FALSE(dir.OpenParent(rel).ok());
    EXPECT_FALSE(dir.MkdirAll(rel, 0700).ok());
  }
  EXPECT_EQ(testing::Snapshot(temp.root()),
            (std::map<std::string, std::string>{{"b1/", ""}, {"b1/a.txt", "stored"}}));
}

}  // namespace
}  // namespace file_storage::repository
