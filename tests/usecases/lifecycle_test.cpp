// Reading records, usage counting, and switching between temporary and permanent.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/usecases/use_case_fixture.hpp"

namespace file_storage::usecases {
namespace {

TEST_F(UseCaseTest, OperationsOnAPathWithoutARecordAnswerNotFound) {
  const std::string path = "nobucket/none.txt";
  // The operations return different result types, so each lambda reduces its own to a Status and
  // one loop can check them all. Delete is not in the list because it succeeds on a path without a
  // record.
  const std::vector<std::pair<std::string, std::function<tools::Status()>>> cases = {
      {"GetFileMeta",
       [&] {
         auto r = use_case_->GetFileMeta(ctx_, path);
         return r.ok() ? tools::Ok() : tools::Status(r.error());
       }},
      {"MakePermanent", [&] { return use_case_->MakePermanent(ctx_, path); }},
      {"MakeTemporary", [&] { return use_case_->MakeTemporary(ctx_, path, 0); }},
      {"MoveToStatic",
       [&] {
         auto r = use_case_->MoveToStatic(ctx_, path, "static", "x.txt");
         return r.ok() ? tools::Ok() : tools::Status(r.error());
       }},
      {"UnpackZip",
       [&] {
         auto r = use_case_->UnpackZip(ctx_, path);
         return r.ok() ? tools::Ok() : tools::Status(r.error());
       }},
  };
  for (const auto& [name, operation] : cases) {
    SCOPED_TRACE(name);
    tools::Status status = operation();
    ASSERT_FALSE(status.ok());
    ExpectFileInfoNotFound(status.error());
    EXPECT_EQ(status.error().Text(), "[not found] - Not found: fileInfo not found");
  }
  // A refused operation must not leave a record of its own behind, not even those that would
  // create a new object.
  EXPECT_EQ(FileRows(), 0);
}

TEST_F(UseCaseTest, EachClaimIsReleasedByOneDelete) {
  const FileMetadata meta = MustUpload("shared.txt", "shared");
  ASSERT_TRUE(use_case_->MakePermanent(ctx_, meta.RelativePath).ok());
  ASSERT_TRUE(use_case_->MakePermanent(ctx_, meta.RelativePath).ok());
  EXPECT_EQ(Record(meta.RelativePath)->NumUsages, 2);

  ASSERT_TRUE(use_case_->Delete(ctx_, meta.RelativePath).ok());
  // Record returns an optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(Record(meta.RelativePath).has_value());
  EXPECT_EQ(Record(meta.RelativePath)->NumUsages, 1);
  EXPECT_TRUE(fs::exists(ObjectPath(meta)));

  // This release takes the counter from 1 to 0, and only then do the record and the object go.
  ASSERT_TRUE(use_case_->Delete(ctx_, meta.RelativePath).ok());
  EXPECT_FALSE(Record(meta.RelativePath).has_value());
  EXPECT_FALSE(fs::exists(ObjectPath(meta)));

  // Deleting what has no record succeeds and changes nothing.
  EXPECT_TRUE(use_case_->Delete(ctx_, meta.RelativePath).ok());
  EXPECT_TRUE(use_case_->Delete(ctx_, "nobucket/none.txt").ok());
}

TEST_F(UseCaseTest, DeleteLowersAHigherCounterByOne) {
  const FileMetadata meta = MustUpload("counted.txt", "c");
  FileMetadata claimed = meta;
  // Saving a changed copy of the record sets the counter to 3 directly, without going through
  // three claims.
  claimed.NumUsages = 3;
  ASSERT_TRUE(metadata_repo_->SaveNewFileMeta(ctx_, claimed).ok());
  ASSERT_TRUE(use_case_->Delete(ctx_, meta.RelativePath).ok());
  EXPECT_EQ(Record(meta.RelativePath)->NumUsages, 2);
  EXPECT_TRUE(fs::exists(ObjectPath(meta)));
}

TEST_F(UseCaseTest, ConcurrentClaimsAndReleasesAreAllCounted) {
  const FileMetadata meta = MustUpload("busy.txt", "busy");
  constexpr int kThreads = 6, kRounds = 8;
  {
    // The inner block matters: its end joins the threads, so the counter is read after all 6 * 8 =
    // 48 claims.
    std::vector<std::jthread> claimers;
    for (int t = 0; t < kThreads; ++t)
      claimers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
          EXPECT_TRUE(use_case_->MakePermanent(ctx_, meta.RelativePath).ok());
      });
  }
  EXPECT_EQ(Record(meta.RelativePath)->NumUsages, kThreads * kRounds);

  // Claims and releases at once: every one counts, and the file is never removed meanwhile.
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t)
      workers.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Even threads claim and odd ones release, 24 calls each, so the counter ends at 48 + 24
          // - 24 = 48. Even if every release ran first it would stop at 24, so it cannot reach 0
          // and remove the file midway.
          tools::Status status = (t % 2 == 0) ? use_case_->MakePermanent(ctx_, meta.RelativePath)
                                              : use_case_->Delete(ctx_, meta.RelativePath);
          EXPECT_TRUE(status.ok()) << status.error().Text();
        }
      });
  }
  EXPECT_EQ(Record(meta.RelativePath)->NumUsages, kThreads * kRounds);
  EXPECT_TRUE(fs::exists(ObjectPath(meta)));

  {
    std::vector<std::jthread> releasers;
    for (int t = 0; t < kThreads; ++t)
      releasers.emplace_back([&] {
        // 48 releases meet 48 claims, so whichever runs last removes the record and the object. A
        // lost update in the rounds before would show here as a file removed too early or left
        // behind.
        for (int i = 0; i < kRounds; ++i)
          EXPECT_TRUE(use_case_->Delete(ctx_, meta.RelativePath).ok());
      });
  }
  EXPECT_FALSE(Record(meta.RelativePath).has_value());
  EXPECT_FALSE(fs::exists(ObjectPath(meta)));
}

TEST_F(UseCaseTest, MakeTemporarySetsTheLifetimeAndKeepsClaimsAndCreationTime) {
  const FileMetadata meta = MustUpload("t.txt", "t");
  ASSERT_TRUE(use_case_->MakePermanent(ctx_, meta.RelativePath).ok());

  ASSERT_TRUE(use_case_->MakeTemporary(ctx_, meta.RelativePath, 0).ok());
  auto record = Record(meta.RelativePath);
  EXPECT_TRUE(record->Temporary);
  // A lifetime of 0 selects the default, 7200 seconds in nanoseconds, which is two hours.
  EXPECT_EQ(record->TimeToLiveNs, 7200000000000);
  EXPECT_EQ(record->NumUsages, 1);
  EXPECT_EQ(record->CreateDate, meta.CreateDate);

  // Calling it on a file that is already temporary replaces the lifetime, here with 60 seconds.
  ASSERT_TRUE(use_case_->MakeTemporary(ctx_, meta.RelativePath, 60000000000).ok());
  EXPECT_EQ(Record(meta.RelativePath)->TimeToLiveNs, 60000000000);

  ASSERT_TRUE(use_case_->MakePermanent(ctx_, meta.RelativePath).ok());
  // record is a copy from an earlier read, so it has to be fetched again to see the change.
  record = Record(meta.RelativePath);
  EXPECT_FALSE(record->Temporary);
  EXPECT_EQ(record->TimeToLiveNs, 0);
  // Making a file permanent is also a claim, so the counter goes from 1 to 2; MakeTemporary above
  // left it alone.
  EXPECT_EQ(record->NumUsages, 2);
}

}  // namespace
}  // namespace file_storage::usecases
