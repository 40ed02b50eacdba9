// Hostile bucket names, names and relative paths: no operation may read, write or delete
// outside the storage root, through ".." or through symbolic links.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "src/repository/fs_repo.hpp"
#include "src/repository/metadata.hpp"
#include "tests/storage/byte_sources.hpp"
#include "tests/storage/temp_root.hpp"

namespace file_storage::repository {
namespace {

namespace fs = std::filesystem;
using testing::Snapshot;
using testing::WriteWhole;

// Runs the file system repository on a prepared tree with links leading out of it, and checks that
// hostile calls are refused while the outside directory stays as it was. The fixture builds the
// tree, and small helpers reduce the various result types to a plain status so that the calls fit
// one table. The first test walks that table and compares snapshots of the outside after each
// case. The other two mark the limits of the rule: writing over a link replaces the link, and a
// link that stays within the root can be read.
template <class T>
tools::Status StatusOf(const tools::Result<T>& r) {
  return r.ok() ? tools::Ok() : tools::Status(r.error());
}

// An empty name makes DeleteFile act on the whole bucket, as the last step of the link replacement
// test shows.
FileMetadata Record(std::string bucket, std::string name) {
  FileMetadata meta;
  meta.BucketName = std::move(bucket);
  meta.Name = std::move(name);
  return meta;
}

class ConfinementTest : public ::testing::Test {
 protected:
  ConfinementTest() : repo_(temp_.root().string()) {
    const fs::path root = temp_.root();
    WriteWhole(root / "b1" / "f.txt", "inside");
    fs::create_symlink(temp_.outside() / "sentinel.txt", root / "b1" / "out-link");
    // A relative target is resolved from the link's own directory: from b1, "../.." is the parent
    // of the root, where root-outside lies.
    fs::create_symlink("../../root-outside/sentinel.txt", root / "b1" / "rel-link");
    fs::create_symlink(temp_.outside(), root / "b1" / "out-dir");
    // This link stands where a bucket would, so checking only the names below a bucket would miss
    // it.
    fs::create_symlink(temp_.outside(), root / "linked-bucket");
    int error = 0;
    zip_t* archive = zip_open((root / "b1" / "good.zip").c_str(), ZIP_CREATE, &error);
    // The final 0 of zip_source_buffer leaves the buffer with the caller. The bytes are read when
    // the archive is closed, so they must live until then, as a literal does.
    zip_file_add(archive, "f.txt", zip_source_buffer(archive, "zip", 3, 0), 0);
    zip_close(archive);
  }

  // The archive is valid and lies inside the root, so only the target given by the caller is
  // hostile.
  tools::Status Unpack(std::string_view bucket, std::string_view name) {
    auto file = repo_.OpenFile(ctx_, "b1", "good.zip");
    if (!file.ok())
      return file.error();
    return StatusOf(repo_.UnpackZip(ctx_, *file, fs::file_size(temp_.root() / "b1" / "good.zip"),
                                    bucket, name));
  }

  tools::Status Save(std::string_view bucket, std::string_view name) {
    // The text differs from that of f.txt and of the sentinel, so a write that got through would
    // show up in the comparisons.
    testing::TextSource source("planted");
    return StatusOf(repo_.SaveFile(ctx_, bucket, name, source));
  }

  // Declared before repo_ because members are built in this order, and the repository is given the
  // root's path.
  testing::TempRoot temp_;
  FileSystemRepo repo_;
  tools::Context ctx_;
};

TEST_F(ConfinementTest, HostileInputsFailWithoutTouchingAnythingOutsideTheRoot) {
  // Opened and checked beforehand, so that a ZipRecursive case cannot fail for lack of an output
  // file.
  auto sink = repo_.CreateScratchFile();
  ASSERT_TRUE(sink.ok()) << sink.error().Text();
  // The length is passed because construction from the bare literal would stop at the first NUL.
  // 29 counts the 28 characters written and the closing NUL, so the name also ends in one.
  const std::string nul_name("f.txt\0/../../../root-outside", 29);
  // The operations run only in the loop below, after the first snapshot. They capture by
  // reference, so sink and nul_name must stay alive until then.
  const std::vector<std::pair<std::string, std::function<tools::Status()>>> cases = {
      {"GetFileInfo ..", [&] { return StatusOf(repo_.GetFileInfo(ctx_, "..", "")); }},
      {"GetFileInfo climbing name",
       [&] { return StatusOf(repo_.GetFileInfo(ctx_, "b1", "../../root-outside/sentinel.txt")); }},
      {"GetFileInfo through linked bucket",
       [&] { return StatusOf(repo_.GetFileInfo(ctx_, "linked-bucket", "sentinel.txt")); }},
      {"GetFileInfo absolute link",
       [&] { return StatusOf(repo_.GetFileInfo(ctx_, "b1", "out-link")); }},
      {"GetFileInfo NUL in name",
       [&] { return StatusOf(repo_.GetFileInfo(ctx_, "b1", nul_name)); }},
      {"GetBucketInfo ..", [&] { return StatusOf(repo_.GetBucketInfo("..")); }},
      {"IsDir climbing path", [&] { return StatusOf(repo_.IsDir(ctx_, "../root-outside")); }},
      {"IsDir through link", [&] { return StatusOf(repo_.IsDir(ctx_, "b1/out-dir")); }},
      {"OpenFile absolute link", [&] { return StatusOf(repo_.OpenFile(ctx_, "b1", "out-link")); }},
      {"OpenFile relative link", [&] { return StatusOf(repo_.OpenFile(ctx_, "b1", "rel-link")); }},
      {"OpenFile climbing bucket",
       [&] { return StatusOf(repo_.OpenFile(ctx_, "..", "root-outside/sentinel.txt")); }},
      {"OpenFile through linked bucket",
       [&] { return StatusOf(repo_.OpenFile(ctx_, "linked-bucket", "sentinel.txt")); }},
      {"SaveFile climbing bucket", [&] { return Save("..", "root-outside/new.txt"); }},
      {"SaveFile over outside file", [&] { return Save("b1", "../../root-outside/sentinel.txt"); }},
      {"SaveFile into linked bucket", [&] { return Save("linked-bucket", "new.txt"); }},
      {"SaveFile through linked directory", [&] { return Save("b1", "out-dir/new.txt"); }},
      {"SaveFile into temporary directory", [&] { return Save(".tmp", "x"); }},
      {"CreateBucket climbing", [&] { return repo_.CreateBucket(ctx_, "../root-outside/nb"); }},
      {"CreateBucket through link", [&] { return repo_.CreateBucket(ctx_, "linked-bucket/nb"); }},
      {"DeleteFile climbing", [&] { return repo_.DeleteFile(ctx_, Record("..", "root-outside")); }},
      {"DeleteFile climbing name",
       [&] { return repo_.DeleteFile(ctx_, Record("b1", "../../root-outside")); }},
      {"DeleteFile through linked bucket",
       [&] { return repo_.DeleteFile(ctx_, Record("linked-bucket", "sentinel.txt")); }},
      {"DeleteFile through linked directory",
       [&] { return repo_.DeleteFile(ctx_, Record("b1", "out-dir/sentinel.txt")); }},
      {"DeleteFile temporary directory",
       [&] { return repo_.DeleteFile(ctx_, Record(".tmp", "")); }},
      {"Move onto outside file",
       [&] {
         // Both buckets come first, then both names. The climb is split: ".." is the target bucket
         // and the rest of the path is the target name.
         return repo_.MoveAndOverwriteFile(ctx_, "b1", "..", "f.txt", "root-outside/sentinel.txt");
       }},
      {"Move out of linked bucket",
       [&] {
         // Here the source lies outside, so a move that got through would take the sentinel away.
         return repo_.MoveAndOverwriteFile(ctx_, "linked-bucket", "b1", "sentinel.txt", "s");
       }},
      {"Move into linked bucket",
       [&] {
         // The target name already exists behind the link, so this would overwrite a file and not
         // just add one.
         return repo_.MoveAndOverwriteFile(ctx_, "b1", "linked-bucket", "f.txt", "sentinel.txt");
       }},
      {"Copy from outside",
       [&] {
         // The source is a single path relative to the root. A copy inwards leaves the outside
         // unchanged, so the snapshot could not reveal it; the failed status is what counts.
         return repo_.MoveAndOverwriteFileByPath(ctx_, "../root-outside/sentinel.txt", "b1", "s");
       }},
      {"Copy through link",
       [&] { return repo_.MoveAndOverwriteFileByPath(ctx_, "b1/out-link", "b1", "s"); }},
      {"Copy into linked bucket",
       [&] {
         // The source is a proper file in the root; only the link in the bucket's place makes the
         // call hostile.
         return repo_.MoveAndOverwriteFileByPath(ctx_, "b1/f.txt", "linked-bucket", "sentinel.txt");
       }},
      {"Copy onto outside file",
       [&] {
         return repo_.MoveAndOverwriteFileByPath(ctx_, "b1/f.txt", "..",
                                                 "root-outside/sentinel.txt");
       }},
      {"BucketReadDir linked bucket",
       [&] { return StatusOf(repo_.BucketReadDir("linked-bucket")); }},
      {"BucketReadDir ..", [&] { return StatusOf(repo_.BucketReadDir("..")); }},
      {"UnpackZip climbing", [&] { return Unpack("..", "root-outside/x"); }},
      {"UnpackZip into linked bucket", [&] { return Unpack("linked-bucket", "x"); }},
      {"UnpackZip through linked directory", [&] { return Unpack("b1", "out-dir/x"); }},
      {"ZipRecursive climbing", [&] { return repo_.ZipRecursive(ctx_, "../root-outside", *sink); }},
      {"ZipRecursive through link", [&] { return repo_.ZipRecursive(ctx_, "b1/out-link", *sink); }},
      {"ZipRecursive over a tree holding outward links",
       [&] { return repo_.ZipRecursive(ctx_, "b1", *sink); }},
      {"ZipRecursive temporary directory", [&] { return repo_.ZipRecursive(ctx_, ".tmp", *sink); }},
      {"OpenObject climbing",
       [&] { return StatusOf(repo_.OpenObject(ctx_, "../root-outside/sentinel.txt")); }},
      {"OpenObject through link", [&] { return StatusOf(repo_.OpenObject(ctx_, "b1/out-link")); }},
      {"OpenObject NUL", [&] { return StatusOf(repo_.OpenObject(ctx_, "b1/" + nul_name)); }},
      {"StatObject climbing",
       [&] { return StatusOf(repo_.StatObject(ctx_, "../root-outside/sentinel.txt")); }},
      {"StatObject through link", [&] { return StatusOf(repo_.StatObject(ctx_, "b1/out-link")); }},
  };
  const auto outside_before = Snapshot(temp_.outside());
  for (const auto& [name, operation] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(operation().ok());
    // Compared after each case and not once at the end, so that the trace names the operation that
    // changed something.
    EXPECT_EQ(Snapshot(temp_.outside()), outside_before);
    // The snapshot covers only the outside directory; this looks for a file planted directly
    // beside the root.
    EXPECT_FALSE(fs::exists(temp_.root().parent_path() / "new.txt"));
  }
  // f.txt is the source of several refused moves, and a refusal must not have removed or changed
  // it.
  EXPECT_EQ(testing::ReadWhole(temp_.root() / "b1" / "f.txt"), "inside");
}

TEST_F(ConfinementTest, WritingOverALinkReplacesTheLinkNotItsTarget) {
  // This save succeeds, while the one through out-dir fails: here the link is the last part of the
  // path and can itself be replaced.
  ASSERT_TRUE(Save("b1", "out-link").ok());
  EXPECT_FALSE(fs::is_symlink(temp_.root() / "b1" / "out-link"));
  EXPECT_EQ(testing::ReadWhole(temp_.root() / "b1" / "out-link"), "planted");
  // Opening the link for writing would have put "planted" into this file.
  EXPECT_EQ(testing::ReadWhole(temp_.outside() / "sentinel.txt"), "outside the root");

  // Removing a bucket that holds links removes the links only.
  ASSERT_TRUE(repo_.DeleteFile(ctx_, Record("b1", "")).ok());
  EXPECT_FALSE(fs::exists(temp_.root() / "b1"));
  // The one entry is the sentinel. Following out-dir while removing b1 would have deleted it.
  EXPECT_EQ(Snapshot(temp_.outside()).size(), 1u);
}

TEST_F(ConfinementTest, LinksThatStayInsideTheRootAreFollowedForReading) {
  // The target is relative to b1, so the link leads to b1/f.txt.
  fs::create_symlink("f.txt", temp_.root() / "b1" / "alias");
  auto info = repo_.GetFileInfo(ctx_, "b1", "alias");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  // Six is the length of "inside", the content of the target; the link itself would report 5, the
  // length of "f.txt".
  EXPECT_EQ(info->Size, 6);
}

}  // namespace
}  // namespace file_storage::repository
