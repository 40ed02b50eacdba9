/*
 * Runs the disk-backed repository against a fresh temporary root and checks the outcome on the
 * disk itself as well as in the returned values. Tests that need existing content mostly seed it
 * with WriteWhole, then call the repository and look at the file system. Failures are matched by
 * exact message text and by IsNotExist, so rewording an error in the repository breaks tests here.
 * Uploads are also checked for leftovers: TempDirEmpty has to hold after success, failure and
 * cancellation alike. The last two suites do without the fixture and go through NewFileSystemRepo,
 * because what start-up creates is part of what they check.
 */
#include "src/repository/fs_repo.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "src/repository/metadata.hpp"
#include "tests/storage/byte_sources.hpp"
#include "tests/storage/temp_root.hpp"

namespace file_storage::repository {
namespace {

using testing::FailingSource;
using testing::ReadWhole;
using testing::TextSource;
using testing::WriteWhole;
namespace fs = std::filesystem;

class FileSystemRepoTest : public ::testing::Test {
 protected:
  // The repository is constructed directly and b1 is made by hand, so the other tests do not
  // depend on CreateBucket working. ReadDirListsEntriesAndIsDirAnswers relies on b1 being the one
  // bucket here; making a second in this constructor breaks its count.
  FileSystemRepoTest() : repo_(temp_.root().string()) {
    fs::create_directories(temp_.root() / "b1");
  }

  // Sets just the two naming fields and leaves IsDirectory alone, even for records that point at a
  // directory.
  FileMetadata Record(std::string bucket, std::string name) {
    FileMetadata meta;
    meta.BucketName = std::move(bucket);
    meta.Name = std::move(name);
    return meta;
  }

  // Reads an object back through the repository. It uses EXPECT with an explicit return, because
  // gtest's ASSERT macros return without a value and do not compile in a function that returns a
  // string.
  std::string ReadObject(std::string_view bucket, std::string_view name) {
    auto file = repo_.OpenFile(ctx_, bucket, name);
    EXPECT_TRUE(file.ok()) << file.error().Text();
    if (!file.ok())
      return {};
    std::string content;
    // Far smaller than the objects read, so the loop has to put several reads together: "second",
    // six bytes, cannot arrive in one.
    std::array<char, 5> chunk{};
    for (;;) {
      // The bytes gathered so far are the next offset, so a short read neither skips nor repeats
      // anything. Zero bytes mark the end of the file.
      auto n = file->ReadAt(chunk, static_cast<std::int64_t>(content.size()));
      EXPECT_TRUE(n.ok());
      if (!n.ok() || *n == 0)
        break;
      content.append(chunk.data(), *n);
    }
    EXPECT_TRUE(file->Close().ok());
    return content;
  }

  bool TempDirEmpty() const { return testing::TemporaryFiles(temp_.root()).empty(); }

  // Declared before repo_ on purpose: members are initialized in this order, and repo_ is built
  // from temp_.root(). Destruction runs the other way, so the root outlives the repository.
  testing::TempRoot temp_;
  FileSystemRepo repo_;
  tools::Context ctx_;
};

TEST_F(FileSystemRepoTest, SaveFileWritesTheWholeStreamAndReplacesAnExistingObject) {
  TextSource first("first version of the object");
  auto written = repo_.SaveFile(ctx_, "b1", "a.txt", first);
  ASSERT_TRUE(written.ok()) << written.error().Text();
  // The return value is the number of bytes stored: "first version of the object" has 27
  // characters.
  EXPECT_EQ(*written, 27);

  // Shorter than the first version, so a write over the old bytes without truncation would show:
  // it would leave "secondversion of the object".
  TextSource second("second");
  ASSERT_TRUE(repo_.SaveFile(ctx_, "b1", "a.txt", second).ok());
  EXPECT_EQ(ReadObject("b1", "a.txt"), "second");

  auto info = repo_.GetFileInfo(ctx_, "b1", "a.txt");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Name, "a.txt");
  EXPECT_EQ(info->Size, 6);
  EXPECT_FALSE(info->IsDir);
  EXPECT_TRUE(TempDirEmpty());
}

TEST_F(FileSystemRepoTest, SaveFileIntoAMissingBucketFailsAsNotExist) {
  TextSource source("x");
  auto written = repo_.SaveFile(ctx_, "missing", "a.txt", source);
  ASSERT_FALSE(written.ok());
  // Message holds the failed step alone, while Text, as the Copy failure in the next test shows,
  // appends the cause after a colon. The cause is checked through IsNotExist, which keeps the
  // system's wording out of the comparison.
  EXPECT_EQ(written.error().Message(), "repository fileSystemRepo SaveFile Create failed");
  EXPECT_TRUE(written.error().IsNotExist());
}

// Covers a broken stream both for a name that is new and for one that already exists, since a
// write straight to the final path would damage each in its own way: a partial object in one case,
// a lost one in the other.
TEST_F(FileSystemRepoTest, AFailedWriteLeavesNeitherPartialBytesNorTheOldObjectChanged) {
  WriteWhole(temp_.root() / "b1" / "kept.txt", "old content");

  FailingSource broken_new("partial bytes of a new object");
  auto failed_new = repo_.SaveFile(ctx_, "b1", "new.txt", broken_new);
  ASSERT_FALSE(failed_new.ok());
  EXPECT_EQ(failed_new.error().Text(),
            "repository fileSystemRepo SaveFile Copy failed: connection reset by peer");

  FailingSource broken_replace("partial replacement");
  ASSERT_FALSE(repo_.SaveFile(ctx_, "b1", "kept.txt", broken_replace).ok());

  EXPECT_FALSE(fs::exists(temp_.root() / "b1" / "new.txt"));
  // Read from the disk, not through the repository, so the check does not depend on the code under
  // test.
  EXPECT_EQ(ReadWhole(temp_.root() / "b1" / "kept.txt"), "old content");
  EXPECT_TRUE(TempDirEmpty());
}

TEST_F(FileSystemRepoTest, SaveFileStopsWhenTheContextEnds) {
  auto [ctx, cancel] = tools::WithCancel(ctx_);
  // Cancelled before the call, so SaveFile meets an ended context from the start. The error has to
  // stay recognizable to IsContextEnded after the repository has passed it on.
  cancel();
  TextSource source("never written");
  auto written = repo_.SaveFile(ctx, "b1", "a.txt", source);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(tools::IsContextEnded(written.error()));
  EXPECT_FALSE(fs::exists(temp_.root() / "b1" / "a.txt"));
  EXPECT_TRUE(TempDirEmpty());
}

TEST_F(FileSystemRepoTest, CreateBucketMakesOneLevelAndAcceptsAnExistingBucket) {
  ASSERT_TRUE(repo_.CreateBucket(ctx_, "b2").ok());
  EXPECT_TRUE(fs::is_directory(temp_.root() / "b2"));
  EXPECT_TRUE(repo_.CreateBucket(ctx_, "b2").ok());

  // One level means that a missing parent is an error. Creating parents silently would turn a
  // mistyped path into a new tree.
  tools::Status nested = repo_.CreateBucket(ctx_, "missing/b3");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().Message(), "repository fileSystemRepo CreateBucket Mkdir failed");
}

// An empty name makes the bucket directory itself the subject, so Name comes back as the bucket's
// own name and IsDir is set.
TEST_F(FileSystemRepoTest, GetFileInfoWithAnEmptyNameDescribesTheBucket) {
  auto bucket = repo_.GetFileInfo(ctx_, "b1", "");
  ASSERT_TRUE(bucket.ok());
  EXPECT_EQ(bucket->Name, "b1");
  EXPECT_TRUE(bucket->IsDir);

  auto missing = repo_.GetFileInfo(ctx_, "gone", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "repository fileSystemRepo GetFileInfo Stat failed");
  EXPECT_TRUE(missing.error().IsNotExist());

  // GetBucketInfo asks the same question by bucket alone and reports the failure under its own
  // step name, so the two messages differ.
  auto missing_bucket = repo_.GetBucketInfo("gone");
  ASSERT_FALSE(missing_bucket.ok());
  EXPECT_TRUE(missing_bucket.error().IsNotExist());
  EXPECT_EQ(missing_bucket.error().Message(),
            "repository fileSystemRepo GetBucketInfo Stat failed");
}

TEST_F(FileSystemRepoTest, DeleteFileRemovesFilesAndTreesAndAcceptsWhatIsGone) {
  WriteWhole(temp_.root() / "b1" / "f.txt", "x");
  WriteWhole(temp_.root() / "b1" / "dir" / "sub" / "g.txt", "y");

  EXPECT_TRUE(repo_.DeleteFile(ctx_, Record("b1", "f.txt")).ok());
  // Record did not mark this as a directory, yet the whole tree has to go: what is on the disk
  // decides, not the record.
  EXPECT_TRUE(repo_.DeleteFile(ctx_, Record("b1", "dir")).ok());
  // Deleting what is already gone counts as success, so a repeated or interrupted delete can be
  // run again.
  EXPECT_TRUE(repo_.DeleteFile(ctx_, Record("b1", "never-there")).ok());
  // Joined to the root, two empty names would mean the storage root itself. The call succeeds
  // without removing it, which the final check on b1 confirms.
  EXPECT_TRUE(repo_.DeleteFile(ctx_, Record("", "")).ok());

  EXPECT_FALSE(fs::exists(temp_.root() / "b1" / "f.txt"));
  EXPECT_FALSE(fs::exists(temp_.root() / "b1" / "dir"));
  EXPECT_TRUE(fs::is_directory(temp_.root() / "b1"));
}

TEST_F(FileSystemRepoTest, MoveAndOverwriteFileReplacesANonEmptyDirectory) {
  WriteWhole(temp_.root() / "b1" / "src.txt", "moved");
  // A plain rename cannot put a file in the place of a directory, so the target tree has to be
  // cleared out of the way first.
  WriteWhole(temp_.root() / "b2" / "target" / "inner.txt", "replaced");

  tools::Status moved = repo_.MoveAndOverwriteFile(ctx_, "b1", "b2", "src.txt", "target");
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_FALSE(fs::exists(temp_.root() / "b1" / "src.txt"));
  EXPECT_EQ(ReadWhole(temp_.root() / "b2" / "target"), "moved");

  // The source is missing while the target exists. The error names the outer rename and keeps the
  // not-exist cause.
  tools::Status missing = repo_.MoveAndOverwriteFile(ctx_, "b1", "b2", "nothing", "target");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "repository fileSystemRepo MoveAndOverwriteFile RenameOuter failed");
  EXPECT_TRUE(missing.error().IsNotExist());
}

// Unlike MoveAndOverwriteFile, this variant takes the source as one path that includes the bucket,
// and leaves it in place. The two targets cover a directory and a file being replaced.
TEST_F(FileSystemRepoTest, MoveAndOverwriteFileByPathCopiesAndKeepsTheSource) {
  WriteWhole(temp_.root() / "b1" / "src.txt", "copied");
  WriteWhole(temp_.root() / "b2" / "over" / "inner.txt", "replaced");
  WriteWhole(temp_.root() / "b2" / "file.txt", "replaced too");

  ASSERT_TRUE(repo_.MoveAndOverwriteFileByPath(ctx_, "b1/src.txt", "b2", "over").ok());
  ASSERT_TRUE(repo_.MoveAndOverwriteFileByPath(ctx_, "b1/src.txt", "b2", "file.txt").ok());
  EXPECT_EQ(ReadWhole(temp_.root() / "b1" / "src.txt"), "copied");
  EXPECT_EQ(ReadWhole(temp_.root() / "b2" / "over"), "copied");
  EXPECT_EQ(ReadWhole(temp_.root() / "b2" / "file.txt"), "copied");

  fs::create_directories(temp_.root() / "b1" / "a-directory");
  // A directory is refused as a source. The message carries the name MoveAndOverwriteFile although
  // the ByPath variant was called, and no target or temporary file may remain.
  tools::Status directory = repo_.MoveAndOverwriteFileByPath(ctx_, "b1/a-directory", "b2", "x");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().Message(),
            "repository fileSystemRepo MoveAndOverwriteFile RenameOuter failed");
  EXPECT_FALSE(fs::exists(temp_.root() / "b2" / "x"));
  EXPECT_TRUE(TempDirEmpty());
}

TEST_F(FileSystemRepoTest, BucketReadDirBatchesHandsOverEveryEntryInBoundedBatches) {
  for (int i = 0; i < 5; ++i)
    WriteWhole(temp_.root() / "b1" / ("f" + std::to_string(i)), "x");
  std::vector<std::size_t> sizes;
  std::vector<std::string> names;
  auto read = repo_.BucketReadDirBatches("b1", 2, [&](std::span<const DirEntry> batch) {
    sizes.push_back(batch.size());
    for (const DirEntry& e : batch)
      names.push_back(e.Name);
    return tools::Ok();
  });
  ASSERT_TRUE(read.ok()) << read.error().Text();
  // Five entries with a limit of 2 give two full batches and a remainder of one. The sizes are
  // compared in call order.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));

  // The callback's failure ends the read and comes back unwrapped.
  int calls = 0;
  // Five entries would need three calls; the count of one proves that the first failure stops the
  // read.
  auto stopped = repo_.BucketReadDirBatches("b1", 2, [&](std::span<const DirEntry>) {
    ++calls;
    return tools::Status(tools::Error("stop here"));
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Text(), "stop here");
  EXPECT_EQ(calls, 1);

  // Opening the directory fails before any batch exists, so the callback must not run, not even
  // with an empty batch.
  auto missing = repo_.BucketReadDirBatches("gone", 2, [](std::span<const DirEntry>) {
    ADD_FAILURE() << "no entries expected";
    return tools::Ok();
  });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "repository fileSystemRepo BucketReadDir Open failed");
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST_F(FileSystemRepoTest, ReadDirListsEntriesAndIsDirAnswers) {
  WriteWhole(temp_.root() / "b1" / "f.txt", "12345");
  fs::create_directories(temp_.root() / "b1" / "d");

  auto entries = repo_.BucketReadDir("b1");
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  // Packs name, kind and size into one string, such as "f.txt:5" or "d/:0". A directory's size
  // depends on the file system, so it is replaced by 0.
  for (const DirEntry& e : *entries)
    names.push_back(e.Name + (e.IsDir ? "/" : "") + ":" + std::to_string(e.IsDir ? 0 : e.Size));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d/:0", "f.txt:5"}));

  auto buckets = repo_.StorageReadDir();
  ASSERT_TRUE(buckets.ok());
  ASSERT_EQ(buckets->size(), 1u);
  EXPECT_EQ(buckets->front().Name, "b1");

  auto missing = repo_.BucketReadDir("gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "repository fileSystemRepo BucketReadDir Open failed");
  EXPECT_TRUE(missing.error().IsNotExist());

  EXPECT_TRUE(*repo_.IsDir(ctx_, "b1/d"));
  EXPECT_FALSE(*repo_.IsDir(ctx_, "b1/f.txt"));
  // A path that does not exist is an error here, not a plain "no".
  auto absent = repo_.IsDir(ctx_, "b1/none");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(), "repository fileSystemRepo IsDir Stat failed");
}

TEST_F(FileSystemRepoTest, OpenObjectReadsAnyRangeOfAnObjectAtAnyDepth) {
  WriteWhole(temp_.root() / "b1" / "dir" / "sub" / "deep.txt", "0123456789");
  auto object = repo_.OpenObject(ctx_, "b1/dir/sub/deep.txt");
  ASSERT_TRUE(object.ok()) << object.error().Text();
  EXPECT_EQ(object->Info.Name, "deep.txt");
  EXPECT_EQ(object->Info.Size, 10);
  EXPECT_FALSE(object->Info.IsDir);
  // The file clock's epoch may differ from the system clock's, so the expected time is converted
  // before it is compared with ModTime.
  EXPECT_EQ(object->Info.ModTime, fs::file_time_type::clock::to_sys(fs::last_write_time(
                                      temp_.root() / "b1" / "dir" / "sub" / "deep.txt")));
  // A local file: the HTTP layer sends it with sendfile from this descriptor.
  ASSERT_NE(object->Content.file_storage_file(), nullptr);
  std::array<char, 4> range{};
  // The range is a buffer length plus an offset: four bytes from 3 give "3456".
  auto n = object->Content.ReadAt(range, 3);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(range.data(), *n), "3456");
  // Two bytes are left after offset 8, so the four-byte buffer is filled in part, and n tells how
  // much of it is valid. The other half still holds bytes of the previous read.
  n = object->Content.ReadAt(range, 8);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(range.data(), *n), "89");

  // Leading and trailing slashes do not change which object is meant, and a directory opens
  // without error, marked by IsDir.
  auto dir = repo_.OpenObject(ctx_, "/b1/dir/");
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  EXPECT_TRUE(dir->Info.IsDir);
  EXPECT_EQ(dir->Info.Name, "dir");
}

// Asks both methods about the same file and the same directory and compares field by field, so
// that a change to one that is not made in the other shows up here.
TEST_F(FileSystemRepoTest, StatObjectTellsWhatOpenObjectWouldWithoutOpening) {
  WriteWhole(temp_.root() / "b1" / "dir" / "f.txt", "four");
  for (const std::string path : {"b1/dir/f.txt", "b1/dir"}) {
    SCOPED_TRACE(path);
    auto info = repo_.StatObject(ctx_, path);
    auto object = repo_.OpenObject(ctx_, path);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    ASSERT_TRUE(object.ok()) << object.error().Text();
    EXPECT_EQ(info->Name, object->Info.Name);
    EXPECT_EQ(info->Size, object->Info.Size);
    EXPECT_EQ(info->IsDir, object->Info.IsDir);
    EXPECT_EQ(info->ModTime, object->Info.ModTime);
  }
}

TEST_F(FileSystemRepoTest, TheReadSideNeverReachesTheTemporaryDirectoryAndMarksMissingObjects) {
  // The file really exists, so the not-found answers below come from a refusal and not from an
  // empty directory.
  WriteWhole(temp_.root() / ".tmp" / "upload-in-progress", "someone else's");
  // Covers the temporary directory by file, by itself and by way of "..", then a plain missing
  // name and a path that climbs out of the root. All five have to give the same answer, which
  // tells a caller nothing about what lies there.
  for (const std::string path : {".tmp/upload-in-progress", ".tmp", "b1/../.tmp/upload-in-progress",
                                 "b1/missing.txt", "../outside.txt"}) {
    SCOPED_TRACE(path);
    auto object = repo_.OpenObject(ctx_, path);
    ASSERT_FALSE(object.ok());
    EXPECT_EQ(object.error().Message(), "repository fileSystemRepo OpenObject Open failed");
    EXPECT_NE(object.error().Find<ObjectNotFoundDetail>(), nullptr);
    auto info = repo_.StatObject(ctx_, path);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().Message(), "repository fileSystemRepo StatObject Stat failed");
    EXPECT_NE(info.error().Find<ObjectNotFoundDetail>(), nullptr);
  }
  auto missing = repo_.OpenObject(ctx_, "b1/missing.txt");
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST_F(FileSystemRepoTest, ScratchFilesAreUnnamedAndPackingFillsThem) {
  WriteWhole(temp_.root() / "b1" / "dir" / "a.txt", "ay");
  auto scratch = repo_.CreateScratchFile();
  ASSERT_TRUE(scratch.ok()) << scratch.error().Text();
  // The archive is written into the open scratch file handed in. With no name to open it by, its
  // size is then read through the same object.
  ASSERT_TRUE(repo_.ZipRecursive(ctx_, "b1/dir", *scratch).ok());
  auto size = scratch->Size();
  ASSERT_TRUE(size.ok());
  EXPECT_GT(*size, 22);  // more than an empty archive's end record
  EXPECT_TRUE(TempDirEmpty()) << "a scratch file has no name";
}

// Whichever component first needs the temporary directory, it is made readable by the service
// only, whatever the process's umask.
TEST(TemporaryDirectoryModeTest, TheTemporaryDirectoryIsPrivateWhoeverMakesItFirst) {
  // Each entry pairs a label with the action that first needs the directory. The start-up action
  // does nothing, because NewFileSystemRepo has already made the directory by then.
  const std::vector<std::pair<std::string, std::function<tools::Status(FileSystemRepo&)>>> firsts =
      {{"start-up", [](FileSystemRepo&) { return tools::Ok(); }},
       {"upload",
        [](FileSystemRepo& repo) {
          TextSource content("content");
          auto saved = repo.SaveFile(tools::Context(), "b1", "a.txt", content);
          return saved.ok() ? tools::Ok() : tools::Status(saved.error());
        }},
       {"archive download",
        [](FileSystemRepo& repo) {
          auto scratch = repo.CreateScratchFile();
          return scratch.ok() ? tools::Ok() : tools::Status(scratch.error());
        }},
       {"pending note", [](FileSystemRepo& repo) {
          auto note = repo.MarkPending("b1", "a.txt");
          if (!note.ok())
            return tools::Status(note.error());
          (*note)->Settle();
          return tools::Ok();
        }}};
  // Clears the umask so that the mode passed to mkdir shows in full. Under a umask of 077 even a
  // directory made with 0777 would come out as 0700 and pass. The umask belongs to the whole
  // process, so it is put back after the loop.
  const mode_t umask_before = ::umask(0);
  for (const auto& [what, first] : firsts) {
    SCOPED_TRACE(what);
    testing::TempRoot temp;
    const fs::path root = temp.root() / "storage";
    auto made = NewFileSystemRepo(root.string());
    ASSERT_TRUE(made.ok()) << made.error().Text();
    if (what != "start-up")
      fs::remove_all(root / ".tmp");  // as after an operator cleared it
    fs::create_directories(root / "b1");
    FileSystemRepo repo(root.string());
    tools::Status done = first(repo);
    ASSERT_TRUE(done.ok()) << done.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat((root / ".tmp").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
    // private directory's 040700 becomes 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  ::umask(umask_before);
}

TEST(NewFileSystemRepoTest, CreatesTheRootWithItsParentsAndRefusesAnEmptyPath) {
  testing::TempRoot temp;
  // Neither a nor b exists yet, so the whole chain has to be created.
  auto repo = NewFileSystemRepo((temp.root() / "a" / "b").string());
  ASSERT_TRUE(repo.ok()) << repo.error().Text();
  EXPECT_TRUE(fs::is_directory(temp.root() / "a" / "b"));
  // With the temporary directory, where the HTTP server spools from the first request on.
  EXPECT_TRUE(fs::is_directory(temp.root() / "a" / "b" / ".tmp"));

  auto empty = NewFileSystemRepo("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(),
            "storage root path is not set, please specify path in app config");

  // A regular file stands where a parent directory is needed, so creating the path fails even for
  // root, which a permission-based setup would not guarantee.
  testing::WriteWhole(temp.root() / "file", "x");
  auto blocked = NewFileSystemRepo((temp.root() / "file" / "sub").string());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Message(), "repository - NewFileRepo MkdirAll failed");
}

}  // namespace
}  // namespace file_storage::repository
