// Copies into system buckets, moves into named buckets, and unpacking of stored archives.
#include <gtest/gtest.h>
#include <zip.h>

#include "src/repository/fs_repo.hpp"
#include "tests/storage/crafted_zip.hpp"
#include "tests/storage/process_limits.hpp"
#include "tests/usecases/use_case_fixture.hpp"

namespace file_storage::usecases {
namespace {

using testing::ReadWhole;
using testing::Snapshot;

// A zip archive with these entries, as bytes.
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries,
                  const fs::path& scratch) {
  int error = 0;
  zip_t* archive = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    // A name that ends in '/' becomes a directory entry and its content is ignored. back() needs a
    // name that is not empty.
    if (name.back() == '/')
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_RAW);
    else
      zip_file_add(archive, name.c_str(),
                   zip_source_buffer(archive, content.data(), content.size(), 0), ZIP_FL_ENC_RAW);
  }
  // libzip reads the source buffers and writes the file only here, so entries must stay alive and
  // unchanged until this call. The 0 passed with each buffer leaves its ownership with the caller.
  zip_close(archive);
  std::string bytes = ReadWhole(scratch);
  // Callers put the scratch file below the storage root, where a leftover would be counted as a
  // stored object.
  fs::remove(scratch);
  return bytes;
}

TEST_F(UseCaseTest, SaveFileToBucketCopiesAnyPathBelowTheRoot) {
  const FileMetadata source = MustUpload("photo.jpg", "jpeg bytes");
  auto copy = use_case_->SaveFileToBucket(ctx_, source.RelativePath);
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  // The copy takes its OriginalName from the source's Name, whereas MoveToStatic below ends with
  // the uploaded file name in that field.
  EXPECT_EQ(copy->OriginalName, source.Name);
  EXPECT_NE(copy->RelativePath, source.RelativePath);
  EXPECT_FALSE(copy->IsDirectory);
  EXPECT_FALSE(copy->Temporary);
  EXPECT_EQ(ReadWhole(ObjectPath(*copy)), "jpeg bytes");
  EXPECT_EQ(ReadWhole(ObjectPath(source)), "jpeg bytes");
  EXPECT_EQ(Record(copy->RelativePath), *copy);

  // A missing file and a path that leads out of the root are refused at the same step, before any
  // record is made. That is why two rows remain: the source and its one good copy.
  for (const std::string& path :
       {source.BucketName + "/missing.txt", std::string("../root-outside/sentinel.txt")}) {
    SCOPED_TRACE(path);
    auto failed = use_case_->SaveFileToBucket(ctx_, path);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), "use_cases useCase SaveFileToBucket IsDir failed");
  }
  EXPECT_EQ(FileRows(), 2);
}

TEST_F(UseCaseTest, MoveToStaticGivesRecordAndObjectTheTargetName) {
  const FileMetadata source = MustUpload("logo.png", "png bytes");
  // The target bucket has no record yet; the move makes one and marks it as created by a user.
  auto moved = use_case_->MoveToStatic(ctx_, source.RelativePath, "static", "brand");
  ASSERT_TRUE(moved.ok()) << moved.error().Text();

  EXPECT_EQ(moved->RelativePath, "static/brand");
  EXPECT_EQ(moved->Name, "brand");
  EXPECT_EQ(moved->OriginalName, "logo.png");
  EXPECT_EQ(moved->NumUsages, 0);
  EXPECT_EQ(ReadWhole(temp_.root() / moved->RelativePath), "png bytes");
  // Unlike SaveFileToBucket, a move leaves neither the object nor the record under the old path.
  EXPECT_FALSE(fs::exists(ObjectPath(source)));
  EXPECT_FALSE(Record(source.RelativePath).has_value());
  EXPECT_EQ(Record("static/brand"), *moved);
  auto bucket = metadata_repo_->GetBucketMeta(ctx_, "static");
  ASSERT_TRUE(bucket.ok() && bucket->found);
  EXPECT_TRUE(bucket->value.CreatedByUser);

  // A later delete of the returned path removes both.
  ASSERT_TRUE(use_case_->Delete(ctx_, moved->RelativePath).ok());
  EXPECT_FALSE(fs::exists(temp_.root() / "static" / "brand"));
}

TEST_F(UseCaseTest, MoveToStaticRefusesNamesThatAreNotOnePathElement) {
  const FileMetadata source = MustUpload("a.txt", "a");
  const auto before = Snapshot(temp_.root());
  // Each bad name is tried once as the bucket and once as the file, with a good name in the other
  // place, so each check is met by itself.
  for (const std::string bad : {"", ".", "..", "a/b", "/abs"}) {
    SCOPED_TRACE("\"" + bad + "\"");
    auto as_bucket = use_case_->MoveToStatic(ctx_, source.RelativePath, bad, "ok.txt");
    ASSERT_FALSE(as_bucket.ok());
    auto as_file = use_case_->MoveToStatic(ctx_, source.RelativePath, "static", bad);
    ASSERT_FALSE(as_file.ok());
    const tools::ServiceError* refused = tools::FindServiceError(as_file.error());
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->HttpCode, 400);
  }
  // Comparing the whole tree shows that a refusal comes before anything is written or moved.
  EXPECT_EQ(Snapshot(temp_.root()), before);
  EXPECT_EQ(Record(source.RelativePath), source);
  auto bucket = metadata_repo_->GetBucketMeta(ctx_, "static");
  ASSERT_TRUE(bucket.ok());
  // Five of the calls named the valid bucket "static"; a bad file name must be noticed before that
  // bucket is made.
  EXPECT_FALSE(bucket->found);
}

TEST_F(UseCaseTest, UnpackZipMakesADirectoryObjectThatDeleteRemovesWhole) {
  // The archive is uploaded as temporary with a lifetime of 60 seconds, and the unpacked directory
  // is expected to take over both settings.
  const FileMetadata archive =
      *Upload("bundle.zip",
              ZipOf({{"dir/", ""}, {"dir/f.txt", "inner"}, {"a/../b.txt", "top"}},
                    temp_.root() / "scratch.zip"),
              true, 60000000000);
  auto dir = use_case_->UnpackZip(ctx_, archive.RelativePath);
  ASSERT_TRUE(dir.ok()) << dir.error().Text();

  EXPECT_TRUE(dir->IsDirectory);
  EXPECT_TRUE(std::regex_match(dir->Name, kUuid)) << dir->Name;
  EXPECT_EQ(dir->OriginalName, "bundle.zip");
  EXPECT_TRUE(dir->Temporary);
  EXPECT_EQ(dir->TimeToLiveNs, 60000000000);
  // The snapshot maps relative paths to content, with a closing '/' for directories. The entry
  // a/../b.txt lands as b.txt, and no directory "a" is left by the way.
  EXPECT_EQ(
      Snapshot(ObjectPath(*dir)),
      (std::map<std::string, std::string>{{"dir/", ""}, {"dir/f.txt", "inner"}, {"b.txt", "top"}}));
  EXPECT_EQ(Record(archive.RelativePath), archive) << "the archive itself is not changed";

  ASSERT_TRUE(use_case_->Delete(ctx_, dir->RelativePath).ok());
  EXPECT_FALSE(fs::exists(ObjectPath(*dir)));
  // The directory is an object of its own, so deleting it does not touch the archive it came from.
  EXPECT_TRUE(fs::exists(ObjectPath(archive)));
}

TEST_F(UseCaseTest, AFailedUnpackLeavesNoDirectoryRecordAndNoTree) {
  const FileMetadata not_zip = MustUpload("fake.zip", "plain text, not an archive");
  auto failed = use_case_->UnpackZip(ctx_, not_zip.RelativePath);
  ASSERT_FALSE(failed.ok());
  // The nested messages show that unpacking runs inside the transaction, so its failure also
  // undoes the directory record. The end of the text is the zip reader's own and is not compared.
  EXPECT_EQ(failed.error().Text().rfind(
                "use_cases useCase UnpackZip Transaction failed: use_cases useCase UnpackZip "
                "UnpackZip failed: repository fileSystemRepo UnpackZip NewReader failed: ",
                0),
            0u)
      << failed.error().Text();

  // The good entry stands first so that something has been written by the time the second is
  // refused.
  const FileMetadata tainted = MustUpload(
      "evil.zip",
      ZipOf({{"good.txt", "ok"}, {"../evil.txt", "evil"}}, temp_.root() / "scratch.zip"));
  auto refused = use_case_->UnpackZip(ctx_, tainted.RelativePath);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("content filepath is tainted: ../evil.txt"),
            std::string::npos);

  EXPECT_EQ(db_->Query<std::int64_t>("SELECT count(*) FROM file_metadata WHERE is_directory"), 0);
  EXPECT_EQ(FileRows(), 2);
  // Only the two uploads remain: the entry written before the refusal went with its record.
  // (The service's temporary directory holds its area's lock file.)
  std::size_t objects = 0;
  for (const auto& entry : fs::recursive_directory_iterator(temp_.root())) {
    // The first element of the relative path tells whether an entry lies in the temporary
    // directory, at whatever depth.
    const bool temporary = *fs::relative(entry.path(), temp_.root()).begin() == ".tmp";
    objects += entry.is_regular_file() && !temporary ? 1 : 0;
  }
  EXPECT_TRUE(testing::TemporaryFiles(temp_.root()).empty());
  // From the unpacked directory, ../evil.txt would land inside the bucket, so this count would
  // notice it too.
  EXPECT_EQ(objects, 2u);
  EXPECT_FALSE(fs::exists(temp_.root().parent_path() / "evil.txt"));
}

// Regular files in the buckets below the storage root (not the service's temporary directory,
// which holds the areas of running processes).
std::size_t StoredFiles(const fs::path& root) {
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Only the top-level directory with this name is left out; the same name deeper down would be
    // counted.
    if (it.depth() == 0 && it->path().filename() == repository::kTemporaryDirName) {
      // This has to come before the loop's ++, which would otherwise step into the directory.
      it.disable_recursion_pending();
      continue;
    }
    files += it->is_regular_file() ? 1 : 0;
  }
  return files;
}

TEST_F(UseCaseTest, AnArchivePastALimitIsABadRequestAndLeavesNothing) {
  // The limit is 65536 bytes. The first entry of 40960 fits, and the second would make 81920.
  UnpackWithin({.max_unpacked_size = 64 * 1024});
  // Bytes that do not compress keep the archive about as large as its content, so the size limit
  // is reached and not a limit on the ratio.
  const std::string random = testing::Incompressible(40 * 1024);
  const FileMetadata archive = MustUpload(
      "big.zip", ZipOf({{"first.bin", random}, {"second.bin", random}}, temp_.root() / "s.zip"));

  auto refused = use_case_->UnpackZip(ctx_, archive.RelativePath);
  ASSERT_FALSE(refused.ok());
  const tools::ServiceError* bad = tools::FindServiceError(refused.error());
  ASSERT_NE(bad, nullptr) << refused.error().Text();
  EXPECT_EQ(bad->Type, "bad request");
  EXPECT_EQ(bad->HttpCode, 400);
  EXPECT_EQ(bad->Message, "archive unpacks to more than 65536 bytes");
  // The client sees the short message, while the internal error stays attached as the source.
  ASSERT_TRUE(bad->SourceError.has_value());
  EXPECT_EQ(bad->SourceError->Message(), "use_cases useCase UnpackZip Transaction failed");

  // The first entry was written before the second broke the limit; it went with the record.
  EXPECT_EQ(db_->Query<std::int64_t>("SELECT count(*) FROM file_metadata WHERE is_directory"), 0);
  EXPECT_EQ(StoredFiles(temp_.root()), 1u);
}

TEST_F(UseCaseTest, ANestedBombIsHeldToTheLimitsAgainAfterSaveToBucket) {
  UnpackWithin({.max_ratio = 100});
  // 4 MiB of zeros deflate at roughly 1000 to 1, far beyond the ratio of 100 set above.
  const std::string bomb =
      ZipOf({{"zeros.bin", std::string(4 << 20, '\0')}}, temp_.root() / "inner.zip");
  const FileMetadata outer =
      MustUpload("outer.zip", ZipOf({{"inner.zip", bomb}}, temp_.root() / "outer.zip"));
  // This passes because the inner archive is handled as a plain file here, and its compressed
  // bytes are small.
  auto dir = use_case_->UnpackZip(ctx_, outer.RelativePath);
  ASSERT_TRUE(dir.ok()) << dir.error().Text();

  // UnpackZip needs a record and a file inside a directory object has none, so the inner archive
  // is first copied to a path with its own record.
  auto copy = use_case_->SaveFileToBucket(ctx_, dir->RelativePath + "/inner.zip");
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  auto refused = use_case_->UnpackZip(ctx_, copy->RelativePath);
  ASSERT_FALSE(refused.ok());
  const tools::ServiceError* bad = tools::FindServiceError(refused.error());
  ASSERT_NE(bad, nullptr) << refused.error().Text();
  EXPECT_EQ(bad->HttpCode, 400);
  EXPECT_EQ(bad->Message, "archive unpacks to more than 100 times its own size");
  // The outer archive, its unpacked copy of the bomb and the bomb saved to a bucket.
  EXPECT_EQ(db_->Query<std::int64_t>("SELECT count(*) FROM file_metadata WHERE is_directory"), 1);
  EXPECT_EQ(StoredFiles(temp_.root()), 3u);
}

TEST_F(UseCaseTest, ADeepTreeWrittenBeforeARefusedEntryIsRemoved) {
  const FileMetadata archive = MustUpload(
      "deep.zip", ZipOf({{testing::DeepDirectory() + "deep.txt", "bottom"}, {"../evil.txt", "x"}},
                        temp_.root() / "s.zip"));
  // The limit object is created before UnpackZip, so both the writing and the removal of the deep
  // tree run while it is in place.
  testing::SoftFdLimit usual(1024);
  auto refused = use_case_->UnpackZip(ctx_, archive.RelativePath);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("content filepath is tainted: ../evil.txt"),
            std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(db_->Query<std::int64_t>("SELECT count(*) FROM file_metadata WHERE is_directory"), 0);
  for (const auto& bucket : fs::directory_iterator(temp_.root())) {
    if (bucket.path().filename() == repository::kTemporaryDirName)
      continue;
    // One level is enough: any part of the tree that survived would still hang below an entry
    // directly in a bucket.
    for (const auto& object : fs::directory_iterator(bucket))
      EXPECT_EQ(object.path(), ObjectPath(archive)) << "only the archive stays";
  }
}

TEST_F(UseCaseTest, AnArchiveWithoutEntriesMakesAnEmptyDirectoryObject) {
  // ZipOf cannot supply this archive, because libzip writes no file when there are no entries.
  const FileMetadata archive = MustUpload("empty.zip", testing::CraftZip({}));
  auto dir = use_case_->UnpackZip(ctx_, archive.RelativePath);
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  EXPECT_TRUE(fs::is_directory(ObjectPath(*dir)));
  // An empty result is still a full object, with a directory on disk and a record that matches the
  // returned value.
  EXPECT_TRUE(fs::is_empty(ObjectPath(*dir)));
  EXPECT_EQ(Record(dir->RelativePath), *dir);
}

}  // namespace
}  // namespace file_storage::usecases
