// Upload and the choice of the bucket that receives it.
#include <gtest/gtest.h>

#include "tests/usecases/use_case_fixture.hpp"

namespace file_storage::usecases {
namespace {

using testing::ReadWhole;

// One upload is checked from each side that must agree: the returned metadata, the bytes on disk,
// the file record, the bucket row and directory, and a later read through the use case.
TEST_F(UseCaseTest, FirstUploadMakesASystemBucketAndStoresTheFile) {
  // The last argument is in nanoseconds, so 60000000000 gives the file 60 seconds to live.
  auto meta = Upload("report.pdf", "%PDF-1.7 content", true, 60000000000);
  ASSERT_TRUE(meta.ok()) << meta.error().Text();

  EXPECT_TRUE(std::regex_match(meta->BucketName, kUuid)) << meta->BucketName;
  EXPECT_EQ(meta->RelativePath, meta->BucketName + "/" + meta->Name);
  EXPECT_EQ(meta->OriginalName, "report.pdf");
  EXPECT_EQ(meta->NumUsages, 0);
  EXPECT_TRUE(meta->Temporary);
  EXPECT_EQ(meta->TimeToLiveNs, 60000000000);
  EXPECT_FALSE(meta->IsDirectory);
  EXPECT_EQ(ReadWhole(ObjectPath(*meta)), "%PDF-1.7 content");
  EXPECT_EQ(Record(meta->RelativePath), *meta);

  auto bucket = metadata_repo_->GetBucketMeta(ctx_, meta->BucketName);
  // Two separate answers: ok() says the lookup itself worked, found says there is such a row. Both
  // are needed before value means anything.
  ASSERT_TRUE(bucket.ok() && bucket->found);
  EXPECT_FALSE(bucket->value.CreatedByUser);
  EXPECT_TRUE(fs::is_directory(temp_.root() / meta->BucketName));

  auto read = use_case_->GetFileMeta(ctx_, meta->RelativePath);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, *meta);
}

// A stored name is a 36-character UUID plus the extension, so "report.pdf" gives 36 + 4 = 40
// characters, "archive.tar.gz" gives 39 and "README" stays at 36.
TEST_F(UseCaseTest, StoredNamesKeepOnlyTheLastExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", ".pdf"}, {"archive.tar.gz", ".gz"}, {"README", ""}};
  std::string bucket;
  for (const auto& [filename, extension] : cases) {
    SCOPED_TRACE(filename);
    const FileMetadata meta = MustUpload(filename, "x");
    // This has to be an ASSERT: substr(36) below throws on a name shorter than 36 characters. At
    // exactly 36 it returns an empty string, which is what "README" expects.
    ASSERT_EQ(meta.Name.size(), 36 + extension.size());
    EXPECT_TRUE(std::regex_match(meta.Name.substr(0, 36), kUuid)) << meta.Name;
    EXPECT_EQ(meta.Name.substr(36), extension);
    if (!bucket.empty()) {
      EXPECT_EQ(meta.BucketName, bucket) << "one system bucket takes every upload";
    }
    bucket = meta.BucketName;
  }
}

TEST_F(UseCaseTest, ABucketWith65535RecordsIsFull) {
  const FileMetadata first = MustUpload("first.txt", "1");
  // Fill the bucket to 65534 records without writing objects; the count is what matters.
  db_->Exec(
      "INSERT INTO file_metadata (relative_path, name, bucket_name, is_directory, num_usages) "
      "SELECT '" +
      first.BucketName + "/filler-' || g, 'filler-' || g, '" + first.BucketName +
      "', false, 0 FROM generate_series(1, 65533) g");

  // The first upload plus 65533 fillers make 65534 records, so this one becomes record 65535 and
  // still fits.
  const FileMetadata last_fitting = MustUpload("fits.txt", "2");
  EXPECT_EQ(last_fitting.BucketName, first.BucketName);

  // The bucket now holds 65535 records, so this upload has to go to another one.
  const FileMetadata overflow = MustUpload("overflow.txt", "3");
  EXPECT_NE(overflow.BucketName, first.BucketName);
  EXPECT_TRUE(fs::exists(ObjectPath(overflow)));
}

TEST_F(UseCaseTest, ABucketDirectoryRemovedByHandDropsItsRecords) {
  const FileMetadata before = MustUpload("a.txt", "1");
  // Only the disk changes here; the database still lists the bucket and its file.
  fs::remove_all(temp_.root() / before.BucketName);

  // No other use case call comes between the removal and the checks, so dropping the stale rows
  // has to happen within this upload.
  const FileMetadata after = MustUpload("b.txt", "2");
  EXPECT_NE(after.BucketName, before.BucketName);
  EXPECT_EQ(ReadWhole(ObjectPath(after)), "2");
  EXPECT_FALSE(Record(before.RelativePath).has_value());
  auto old_bucket = metadata_repo_->GetBucketMeta(ctx_, before.BucketName);
  ASSERT_TRUE(old_bucket.ok());
  EXPECT_FALSE(old_bucket->found);
}

TEST_F(UseCaseTest, NamedBucketsNeverReceiveUploads) {
  const FileMetadata moved_source = MustUpload("logo.png", "png");
  // The move is what brings the named bucket "static" into being, with a single file in it.
  auto moved = use_case_->MoveToStatic(ctx_, moved_source.RelativePath, "static", "logo.png");
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  // The only system bucket is gone, so the named, nearly empty bucket is the emptiest one.
  db_->Exec("DELETE FROM bucket_metadata WHERE created_by_user = false");

  const FileMetadata meta = MustUpload("next.txt", "n");
  EXPECT_NE(meta.BucketName, "static");
  auto bucket = metadata_repo_->GetBucketMeta(ctx_, meta.BucketName);
  ASSERT_TRUE(bucket.ok() && bucket->found);
  // A name other than "static" would not be enough; the flag shows that the upload got a system
  // bucket.
  EXPECT_FALSE(bucket->value.CreatedByUser);
}

TEST_F(UseCaseTest, AFailingWriteLeavesNoRecordAndNoBytes) {
  // This file is the baseline: one row and one object. Anything the broken upload leaves behind
  // would raise one of the counts below.
  const FileMetadata existing = MustUpload("keep.txt", "kept");
  testing::FailingSource source("the first bytes of a broken upload");
  // The Upload helper wraps its text in a TextSource, so a request with a failing source is filled
  // in by hand. It holds a plain pointer, and the source must outlive the call to Put.
  RequestPut req;
  req.File = &source;
  req.Filename = "broken.bin";
  auto meta = use_case_->Put(ctx_, req);
  ASSERT_FALSE(meta.ok());
  // The full chain is compared, outermost step first, so rewording any layer's message breaks this
  // test.
  EXPECT_EQ(meta.error().Text(),
            "use_cases useCase Put Transaction failed: use_cases useCase Put SaveFile failed: "
            "repository fileSystemRepo SaveFile Copy failed: connection reset by peer");

  EXPECT_EQ(FileRows(), 1);
  EXPECT_EQ(testing::Snapshot(temp_.root() / existing.BucketName).size(), 1u);
  EXPECT_TRUE(testing::TemporaryFiles(temp_.root()).empty());
}

// Rolling back the transaction undoes the row but cannot undo a file already on disk, so Put has
// to remove the object itself.
TEST_F(UseCaseTest, AnUploadWhoseCommitFailsRemovesItsObject) {
  const FileMetadata existing = MustUpload("keep.txt", "kept");
  // A deferred check runs at commit, after the object was written.
  db_->Exec(
      "CREATE FUNCTION refuse_doomed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.original_name = 'doomed.txt' THEN RAISE EXCEPTION 'doomed upload'; END IF; "
      "RETURN NULL; END $$; "
      "CREATE CONSTRAINT TRIGGER refuse_doomed AFTER INSERT ON file_metadata "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_doomed()");

  // The name must match the one in the trigger, which looks at original_name because the stored
  // name is generated.
  auto meta = Upload("doomed.txt", "bytes that must not stay");
  ASSERT_FALSE(meta.ok());
  // Message() is the outermost step alone, while Text() includes the causes. The database's own
  // wording is therefore only searched for the raised text.
  EXPECT_EQ(meta.error().Message(), "use_cases useCase Put Transaction failed");
  EXPECT_NE(meta.error().Text().find("doomed upload"), std::string::npos) << meta.error().Text();
  EXPECT_EQ(FileRows(), 1);
  EXPECT_EQ(testing::Snapshot(temp_.root() / existing.BucketName).size(), 1u);
}

}  // namespace
}  // namespace file_storage::usecases
