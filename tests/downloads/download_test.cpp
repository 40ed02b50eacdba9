// The download use case: looking a path up in an ordered list of stores.
#include "src/usecases/download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "src/repository/fs_repo.hpp"
#include "tests/storage/temp_root.hpp"

namespace file_storage::usecases {
namespace {

namespace fs = std::filesystem;
using testing::WriteWhole;

// The two stores lie side by side under the temporary root. both.txt differs between them, so its
// content names the store that answered, and top.txt sits above both as a target for paths that
// try to climb out.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    WriteWhole(first() / "both.txt", "first");
    WriteWhole(second() / "both.txt", "second");
    WriteWhole(second() / "only-second" / "f.txt", "deep");
    WriteWhole(temp_.root() / "top.txt", "top");
  }
  fs::path first() const { return temp_.root() / "one"; }
  fs::path second() const { return temp_.root() / "two"; }

  // Downloads over stores at `roots`, kept by the fixture; the first one packs archives.
  Downloads Over(std::vector<fs::path> roots) {
    Downloads::Stores sources;
    // Each repository sits behind its own unique_ptr, so it keeps its address when stores_ grows,
    // and it lives as long as the fixture.
    for (const fs::path& root : roots)
      sources.push_back(
          *stores_.emplace_back(std::make_unique<repository::FileSystemRepo>(root.string())));
    // front() needs at least one root; the test without stores builds its Downloads directly
    // instead.
    return Downloads(sources, sources.front(), "");
  }

  std::string Read(const Downloads& downloads, std::string_view name) {
    // A failed lookup becomes text starting with "error:", which the tests compare by its first
    // six characters. A failed or short read gives "read error" instead, so it cannot pass for a
    // refused path.
    auto found = downloads.Find(ctx_, name, true);
    if (!found.ok())
      return "error: " + found.error().Text();
    std::string data(static_cast<std::size_t>(found->Info.Size), '\0');
    auto n = found->Content->ReadAt(data, 0);
    return n.ok() && *n == data.size() ? data : "read error";
  }

  testing::TempRoot temp_;
  tools::Context ctx_;
  std::vector<std::unique_ptr<repository::FileSystemRepo>> stores_;
};

TEST_F(DownloadTest, TheFirstStoreHoldingThePathWins) {
  Downloads downloads = Over({first(), second()});
  EXPECT_EQ(Read(downloads, "/both.txt"), "first");
  EXPECT_EQ(Read(downloads, "/only-second/f.txt"), "deep");
  // The facts must be the same whether or not the file is opened; only Content depends on the
  // flag. Source is the index in the store list, so 1 is the second store.
  for (bool open : {true, false}) {
    SCOPED_TRACE(open ? "opened" : "facts only");
    auto found = downloads.Find(ctx_, "/only-second/f.txt", open);
    ASSERT_TRUE(found.ok()) << found.error().Text();
    EXPECT_EQ(found->Source, 1u);
    EXPECT_EQ(found->RelativePath, "only-second/f.txt");
    EXPECT_EQ(found->Info.Name, "f.txt");
    EXPECT_EQ(found->Info.Size, 4);
    EXPECT_FALSE(found->Info.IsDir);
    EXPECT_EQ(found->Content.has_value(), open);
  }
}

TEST_F(DownloadTest, PathsCannotLeaveTheStores) {
  // One link leaves the temporary root, one stays in it but leaves the store, and one has a
  // relative target inside the store. The first two targets exist, so a refusal is not just a
  // dangling link.
  fs::create_symlink(temp_.outside() / "sentinel.txt", first() / "link-out");
  fs::create_symlink(temp_.root() / "top.txt", first() / "link-up");
  fs::create_symlink("both.txt", first() / "link-in");
  Downloads downloads = Over({first()});
  EXPECT_EQ(Read(downloads, "/../top.txt").substr(0, 6), "error:");
  EXPECT_EQ(Read(downloads, "../../root-outside/sentinel.txt").substr(0, 6), "error:");
  EXPECT_EQ(Read(downloads, "/link-out").substr(0, 6), "error:");
  EXPECT_EQ(Read(downloads, "/link-up").substr(0, 6), "error:");
  // A link that stays inside the store is followed.
  EXPECT_EQ(Read(downloads, "/link-in"), "first");
  // ".." is resolved before the lookup, as if the path were absolute.
  EXPECT_EQ(Read(downloads, "/../../both.txt"), "first");
}

TEST_F(DownloadTest, WhatCannotBeServedIsNotFound) {
  WriteWhole(first() / ".tmp" / "upload-in-progress", "someone else's");
  WriteWhole(first() / "b1" / ".tmp" / "user.txt", "user");
  Downloads downloads = Over({first()});
  // The explicit lengths, 9 + 1 + 4 = 14 and 9 + 1 = 10, keep the NUL bytes in the strings. Cut at
  // the NUL, both would name /both.txt, which exists, so the lookup must take the whole string
  // into account.
  for (const std::string& path : std::vector<std::string>{
           "/missing.txt", "/.tmp/upload-in-progress", "/b1/../.tmp/upload-in-progress", "/.tmp",
           std::string("/both.txt\0.png", 14), std::string("/both.txt\0", 10)}) {
    for (bool open : {true, false}) {
      SCOPED_TRACE(path + (open ? " opened" : " facts only"));
      auto found = downloads.Find(ctx_, path, open);
      ASSERT_FALSE(found.ok());
      EXPECT_NE(found.error().Find<repository::ObjectNotFoundDetail>(), nullptr)
          << found.error().Text();
    }
  }
  // Only the temporary directory at the top is the service's.
  EXPECT_EQ(Read(downloads, "/b1/.tmp/user.txt"), "user");
}

TEST_F(DownloadTest, TheLastFailureIsWrappedWhenEveryStoreFails) {
  Downloads downloads = Over({first(), second()});
  auto found = downloads.Find(ctx_, "/missing.txt", true);
  ASSERT_FALSE(found.ok());
  // The outer message belongs to the search over the stores, and its cause is a single store's
  // failure. IsNotExist still holds through the wrapping, and the text names the path in the
  // second store, the last one tried.
  EXPECT_EQ(found.error().Message(), "storage multiDirFS Open multiErr failed");
  EXPECT_EQ(found.error().Cause()->Message(), "storage multiDirFS Open Open failed");
  EXPECT_TRUE(found.error().IsNotExist());
  EXPECT_NE(found.error().Text().find((second() / "missing.txt").string()), std::string::npos);
}

TEST_F(DownloadTest, WithoutStoresTheProcessStops) {
  const repository::FileSystemRepo scratch(first().string());
  // Building a Downloads without stores is allowed and happens in the test process; the stop comes
  // from Find, which EXPECT_DEATH runs in a child process.
  Downloads downloads({}, scratch, "");
  // The panic record goes to the system logger's outputs, not to standard error.
  EXPECT_DEATH((void)downloads.Find(ctx_, "/x", true), "");
}

}  // namespace
}  // namespace file_storage::usecases
