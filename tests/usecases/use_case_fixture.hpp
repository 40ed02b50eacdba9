// The storage use cases over a real database and a fresh storage root per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "src/repository/db/extractor.hpp"
#include "src/repository/db/injector.hpp"
#include "src/repository/fs_repo.hpp"
#include "src/repository/metadata_repo.hpp"
#include "src/usecases/use_case.hpp"
#include "tests/db/migrated_pool.hpp"
#include "tests/db/test_database.hpp"
#include "tests/storage/byte_sources.hpp"
#include "tests/storage/temp_root.hpp"
#include "tools/errors/service_error.hpp"

namespace file_storage::usecases {

namespace fs = std::filesystem;

class UseCaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FS_REQUIRE_POSTGRES();
    db_ = std::make_unique<testing::TestDatabase>();
    pool_ = testing::MigratedPool(db_->dsn(), 20);
    ASSERT_NE(pool_, nullptr);
    extractor_ = repository::db::NewDBExtractor(pool_);
    injector_ = repository::db::NewDBInjector(pool_);
    metadata_repo_ = repository::NewObjectsMetadataRepo(*extractor_);
    UnpackWithin({});
  }

  // Rebuilds the use case over a file repository that unpacks archives within `limits`.
  void UnpackWithin(const repository::ArchiveLimits& limits) {
    use_case_.reset();  // it refers to the file repository it replaces
    file_repo_ = std::make_unique<repository::FileSystemRepo>(temp_.root().string(), limits);
    use_case_ = NewUseCase(s3_, *injector_, *metadata_repo_, *file_repo_, s3_enabled_);
  }

  // Rebuilds the use case in S3 mode: bucket existence is asked of `client`, while objects
  // still go through the file-system repository.
  void AskS3ForBuckets(s3::Client client) {
    use_case_.reset();
    s3_ = std::move(client);
    s3_enabled_ = true;
    use_case_ = NewUseCase(s3_, *injector_, *metadata_repo_, *file_repo_, s3_enabled_);
  }

  tools::Result<FileMetadata> Upload(const std::string& filename, const std::string& content,
                                     bool temporary = false, std::int64_t ttl = 0) {
    testing::TextSource source(content);
    RequestPut req;
    req.File = &source;
    req.Filename = filename;
    req.Temporary = temporary;
    req.TimeToLive = ttl;
    return use_case_->Put(ctx_, req);
  }

  FileMetadata MustUpload(const std::string& filename, const std::string& content) {
    auto meta = Upload(filename, content);
    EXPECT_TRUE(meta.ok()) << meta.error().Text();
    return meta.ok() ? *meta : FileMetadata{};
  }

  // The stored record of a path, or nothing.
  std::optional<FileMetadata> Record(const std::string& relative_path) {
    auto found = metadata_repo_->GetFileMetaByRelativePath(ctx_, relative_path);
    EXPECT_TRUE(found.ok());
    if (!found.ok() || !found->found)
      return std::nullopt;
    return found->value;
  }

  fs::path ObjectPath(const FileMetadata& meta) const { return temp_.root() / meta.RelativePath; }

  std::int64_t FileRows() const {
    return db_->Query<std::int64_t>("SELECT count(*) FROM file_metadata");
  }

  testing::TempRoot temp_;
  std::unique_ptr<testing::TestDatabase> db_;
  std::shared_ptr<tools::db::DB> pool_;
  std::unique_ptr<repository::db::Extractor> extractor_;
  std::unique_ptr<repository::db::Injector> injector_;
  std::unique_ptr<repository::FileRepo> file_repo_;
  std::unique_ptr<repository::MetadataRepo> metadata_repo_;
  s3::Client s3_;
  bool s3_enabled_ = false;
  std::unique_ptr<UseCase> use_case_;
  repository::db::UserContext ctx_{tools::Context()};
};

// The error is the "not found" ServiceError of a path without a record.
inline void ExpectFileInfoNotFound(const tools::Error& err) {
  const tools::ServiceError* found = tools::FindServiceError(err);
  ASSERT_NE(found, nullptr) << err.Text();
  EXPECT_EQ(found->Type, "not found");
  EXPECT_EQ(found->Title, "Not found");
  EXPECT_EQ(found->Message, "fileInfo not found");
  EXPECT_EQ(found->HttpCode, 404);
  EXPECT_FALSE(found->SourceError.has_value());
  EXPECT_FALSE(found->Errors.has_value());
}

inline const std::regex kUuid(
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

}  // namespace file_storage::usecases
