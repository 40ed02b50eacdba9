// A fresh migrated database, a fresh storage root and the real repositories over them for each
// test, plus the records the system logger wrote meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "src/repository/db/extractor.hpp"
#include "src/repository/fs_repo.hpp"
#include "src/repository/metadata_repo.hpp"
#include "tests/db/migrated_pool.hpp"
#include "tests/db/test_database.hpp"
#include "tests/jobs/captured_records.hpp"
#include "tests/storage/temp_root.hpp"

namespace file_storage::testing {

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FS_REQUIRE_POSTGRES();
    database_ = std::make_unique<TestDatabase>();

    db_ = MigratedPool(database_->dsn(), 10);
    ASSERT_NE(db_, nullptr);

    extractor_ = repository::db::NewDBExtractor(db_);
    metadata_repo_ = repository::NewObjectsMetadataRepo(*extractor_);
    auto file_repo = repository::NewFileSystemRepo(root().string());
    ASSERT_TRUE(file_repo.ok()) << file_repo.error().Text();
    file_repo_ = std::move(*file_repo);
  }

  void TearDown() override {
    if (db_) {
      db_->Close();
    }
  }

  // Shared with parameterised cases, which arrange state from outside the fixture.
 public:
  std::filesystem::path root() const { return temp_.root(); }
  // Runs SQL on a connection of the test's own, behind the service's back.
  pqxx::result Sql(const std::string& sql) const { return database_->Exec(sql); }
  CapturedRecords& log() { return capture_.records(); }

  // Relative paths of every file record, sorted.
  std::vector<std::string> FilePaths() const {
    std::vector<std::string> paths;
    for (const auto& row : Sql("SELECT relative_path FROM file_metadata ORDER BY relative_path")) {
      paths.push_back(row[0].as<std::string>());
    }
    return paths;
  }

  // Names of every bucket record, sorted.
  std::vector<std::string> BucketNames() const {
    std::vector<std::string> names;
    for (const auto& row : Sql("SELECT name FROM bucket_metadata ORDER BY name")) {
      names.push_back(row[0].as<std::string>());
    }
    return names;
  }

  repository::FileMetadata File(const std::string& relative_path) {
    auto found = metadata_repo_->GetFileMetaByRelativePath(ctx_, relative_path);
    EXPECT_TRUE(found.ok()) << found.error().Text();
    EXPECT_TRUE(found.ok() && found->found) << relative_path << " has no record";
    return found.ok() ? found->value : repository::FileMetadata{};
  }

  // A bucket record and its directory.
  void MakeBucket(const std::string& name, bool created_by_user = false) {
    tools::Status saved =
        metadata_repo_->SaveNewBucketMeta(ctx_, repository::NewBucketMeta(name, created_by_user));
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    std::filesystem::create_directories(root() / name);
  }

  // A file record and the object's bytes (or directory).
  void SaveObject(const repository::FileMetadata& meta, const std::string& content = "bytes") {
    tools::Status saved = metadata_repo_->SaveNewFileMeta(ctx_, meta);
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    if (meta.IsDirectory) {
      std::filesystem::create_directories(root() / meta.RelativePath);
    } else {
      WriteWhole(root() / meta.RelativePath, content);
    }
  }

 protected:
  tools::Context ctx_;
  TempRoot temp_;
  CaptureSystemLog capture_;
  std::unique_ptr<TestDatabase> database_;
  std::shared_ptr<tools::db::DB> db_;
  std::unique_ptr<repository::db::Extractor> extractor_;
  std::unique_ptr<repository::MetadataRepo> metadata_repo_;
  std::unique_ptr<repository::FileRepo> file_repo_;
};

}  // namespace file_storage::testing
