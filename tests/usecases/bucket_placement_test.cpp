// The choice of the bucket for new objects: its S3 form, and its safety when several instances
// share the database.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <set>
#include <thread>

#include "src/s3/client.hpp"
#include "src/usecases/storage_use_case.hpp"
#include "tests/usecases/use_case_fixture.hpp"

namespace file_storage::usecases {
namespace {

using repository::BucketMetadata;

std::string Env(const char* name) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  // Unset and empty therefore look the same to callers.
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The endpoint is a parameter so that a test can build a second client for an address where
// nothing answers, with the credentials unchanged.
s3::ClientOptions StoreOptions(const std::string& endpoint) {
  s3::ClientOptions options;
  options.transport.endpoint = endpoint;
  options.transport.credentials = {Env("FS_TEST_S3_ACCESS_KEY"), Env("FS_TEST_S3_SECRET_KEY"), ""};
  return options;
}

// Objects go to the file system, but whether a bucket exists is asked of the test S3 store.
class S3BucketChoiceTest : public UseCaseTest {
 protected:
  void SetUp() override {
    UseCaseTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so this one
    // has to look and stop by itself.
    if (IsSkipped() || HasFatalFailure())
      return;
    endpoint_ = Env("FS_TEST_S3_ENDPOINT");
    if (endpoint_.empty()) {
      // Where services are required, a missing endpoint is a failure, so that such a run cannot
      // pass by skipping these tests.
      if (testing::ServicesRequired())
        FAIL() << "FS_TEST_S3_ENDPOINT is not set: source the services.env of scripts/services.sh";
      GTEST_SKIP() << "FS_TEST_S3_ENDPOINT is not set; run the tests through ./dev test";
    }
    auto client = s3::Client::New(StoreOptions(endpoint_));
    ASSERT_TRUE(client.ok()) << client.error().Text();
    store_ = *client;
    // From here the use case asks about buckets in the same store where SystemBucket makes them.
    AskS3ForBuckets(store_);
  }

  // A system bucket record (and its directory, where uploads write), with `files` file records
  // in it; in the S3 store too when `in_store`.
  BucketMetadata SystemBucket(bool in_store, std::int64_t files) {
    const BucketMetadata bucket = repository::NewSystemBucketMeta();
    EXPECT_TRUE(metadata_repo_->SaveNewBucketMeta(ctx_, bucket).ok());
    fs::create_directory(temp_.root() / bucket.Name);
    if (in_store) {
      tools::Status made = store_.MakeBucket(ctx_, bucket.Name);
      EXPECT_TRUE(made.ok()) << made.error().Text();
    }
    // One statement adds all the records, which makes tens of thousands of them affordable. For 3
    // files the paths end in filler-1 to filler-3. They are records without objects behind them,
    // enough for a choice that goes by record count.
    db_->Exec(
        "INSERT INTO file_metadata (relative_path, name, bucket_name, is_directory, "
        "num_usages) SELECT '" +
        bucket.Name + "/filler-' || g, 'filler-' || g, '" + bucket.Name +
        "', false, 0 FROM generate_series(1, " + std::to_string(files) + ") g");
    return bucket;
  }

  // Buckets made for a user are left out of this count.
  std::int64_t SystemBuckets() const {
    return db_->Query<std::int64_t>(
        "SELECT count(*) FROM bucket_metadata WHERE created_by_user = false");
  }

  std::int64_t FilesIn(const std::string& bucket) const {
    return db_->Query<std::int64_t>("SELECT count(*) FROM file_metadata WHERE bucket_name = '" +
                                    bucket + "'");
  }

  std::string endpoint_;
  s3::Client store_;
};

TEST_F(S3BucketChoiceTest, WithoutASystemBucketTheFirstUploadMakesOne) {
  const FileMetadata meta = MustUpload("first.txt", "1");

  // The bucket name is generated; the request names none.
  EXPECT_TRUE(std::regex_match(meta.BucketName, kUuid)) << meta.BucketName;
  EXPECT_EQ(SystemBuckets(), 1);
  EXPECT_EQ(testing::ReadWhole(ObjectPath(meta)), "1");
}

TEST_F(S3BucketChoiceTest, TheFewestRecordsBucketThatIsInTheStoreTakesTheUpload) {
  const BucketMetadata fuller = SystemBucket(true, 3);
  const BucketMetadata emptier = SystemBucket(true, 1);

  const FileMetadata meta = MustUpload("a.txt", "a");

  EXPECT_EQ(meta.BucketName, emptier.Name);
  EXPECT_EQ(SystemBuckets(), 2);
  // The choice goes by record count, 1 against 3. The upload then adds its own record, so 1
  // becomes 2 while the fuller bucket stays at 3.
  EXPECT_EQ(FilesIn(fuller.Name), 3);
  EXPECT_EQ(FilesIn(emptier.Name), 2);
}

TEST_F(S3BucketChoiceTest, ABucketWith65535RecordsIsFull) {
  // One record below the limit: the first upload still fits and brings the bucket to
  // kMaxBucketLen, so the second has to go elsewhere.
  const BucketMetadata almost = SystemBucket(true, kMaxBucketLen - 1);

  EXPECT_EQ(MustUpload("fits.txt", "1").BucketName, almost.Name);
  const FileMetadata overflow = MustUpload("overflow.txt", "2");

  EXPECT_NE(overflow.BucketName, almost.Name);
  EXPECT_EQ(SystemBuckets(), 2);
}

TEST_F(S3BucketChoiceTest, ABucketGoneFromTheStoreIsMadeAgainUnderItsNameWithoutItsRecords) {
  // The record and the directory exist but the S3 store has no such bucket, as if it had been lost
  // there.
  const BucketMetadata lost = SystemBucket(false, 2);

  const FileMetadata meta = MustUpload("b.txt", "b");

  EXPECT_EQ(meta.BucketName, lost.Name);
  // The two filler records are dropped and the one left belongs to the new upload.
  EXPECT_EQ(FilesIn(lost.Name), 1) << "the records of the lost objects are gone";
  auto remade = metadata_repo_->GetBucketMeta(ctx_, lost.Name);
  ASSERT_TRUE(remade.ok() && remade->found);
  EXPECT_EQ(remade->value, lost) << "name, creation time and flag are kept";
  EXPECT_EQ(SystemBuckets(), 1);
}

TEST_F(S3BucketChoiceTest, AnUnansweredExistenceQuestionFailsTheUploadAndKeepsTheRecords) {
  const BucketMetadata bucket = SystemBucket(true, 2);
  // Nothing listens on port 1 of the loopback.
  auto unreachable = s3::Client::New(StoreOptions("127.0.0.1:1"));
  // Making a client needs no connection, so the failure appears only when the upload asks about
  // the bucket.
  ASSERT_TRUE(unreachable.ok()) << unreachable.error().Text();
  AskS3ForBuckets(*unreachable);

  auto meta = Upload("c.txt", "c");

  ASSERT_FALSE(meta.ok());
  // rfind with position 0 tests for a prefix. The text after it comes from the transport and is
  // not compared.
  EXPECT_EQ(meta.error().Text().rfind("use_cases useCase Put getRelevantBucket failed: "
                                      "use_cases useCase getRelevantBucket BucketExists failed: ",
                                      0),
            0u)
      << meta.error().Text();
  // No answer is not the same as "the bucket is gone": treating it so would drop both records, as
  // happens for a lost bucket in the test above.
  EXPECT_EQ(FilesIn(bucket.Name), 2);
  EXPECT_EQ(SystemBuckets(), 1);
}

// Several instances of the service: a pool, repositories and use cases each, over one database
// and one storage root.
class SeveralInstancesTest : public UseCaseTest {
 protected:
  // Members are destroyed in reverse order, so the use case goes before the repositories and the
  // pool it was built from. Keep that order when adding a member.
  struct Instance {
    std::shared_ptr<tools::db::DB> pool;
    std::unique_ptr<repository::db::Extractor> extractor;
    std::unique_ptr<repository::db::Injector> injector;
    std::unique_ptr<repository::MetadataRepo> metadata;
    std::unique_ptr<UseCase> use_case;
  };

  void StartInstances(int n) {
    for (int i = 0; i < n; ++i) {
      Instance instance;
      instance.pool = testing::MigratedPool(db_->dsn(), 8);
      ASSERT_NE(instance.pool, nullptr);
      instance.extractor = repository::db::NewDBExtractor(instance.pool);
      instance.injector = repository::db::NewDBInjector(instance.pool);
      instance.metadata = repository::NewObjectsMetadataRepo(*instance.extractor);
      instance.use_case =
          NewUseCase(s3_, *instance.injector, *instance.metadata, *file_repo_, false);
      // Moving the struct moves only the pointers. The objects stay at their addresses, so
      // references taken from them while building the use case still hold.
      instances_.push_back(std::move(instance));
    }
  }

  // Runs `call(instance, i)` for every i below per_instance on every instance, all threads
  // released at once.
  void AllAtOnce(int per_instance, const std::function<void(const UseCase&, int)>& call) {
    // The count must equal the number of threads started below, for example 3 instances times 6
    // calls = 18. With fewer threads than that, all of them would wait for ever.
    std::barrier start(static_cast<std::ptrdiff_t>(instances_.size()) * per_instance);
    // A jthread joins when it is destroyed, so AllAtOnce returns only after every call has ended.
    // The vector is declared after the barrier and is destroyed first, so no thread outlives the
    // barrier.
    std::vector<std::jthread> threads;
    for (const Instance& instance : instances_) {
      for (int i = 0; i < per_instance; ++i) {
        // i is copied because the loop changes it. instance refers to an element of instances_,
        // which outlives the threads.
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          call(*instance.use_case, i);
        });
      }
    }
  }

  std::vector<Instance> instances_;
};

TEST_F(SeveralInstancesTest, UploadsThatFindTheOnlyBucketFullMakeOneNewBucketBetweenThem) {
  StartInstances(3);
  const FileMetadata first = MustUpload("first.txt", "1");
  // The upload's own record and kMaxBucketLen - 1 fillers bring the bucket exactly to its limit.
  db_->Exec(
      "INSERT INTO file_metadata (relative_path, name, bucket_name, is_directory, num_usages) "
      "SELECT '" +
      first.BucketName + "/filler-' || g, 'filler-' || g, '" + first.BucketName +
      "', false, 0 FROM generate_series(1, " + std::to_string(kMaxBucketLen - 1) + ") g");

  constexpr int kPerInstance = 6;
  std::mutex mu;
  std::vector<tools::Result<FileMetadata>> uploads;
  AllAtOnce(kPerInstance, [&](const UseCase& use_case, int i) {
    // The request holds just a pointer to this source, so the source must live until Put returns.
    testing::TextSource source("upload " + std::to_string(i));
    RequestPut req;
    req.File = &source;
    req.Filename = "concurrent.txt";
    auto meta = use_case.Put(ctx_, req);
    // The lock is taken after Put, so it guards the vector without making the uploads wait for
    // each other.
    std::lock_guard lock(mu);
    uploads.push_back(std::move(meta));
  });

  ASSERT_EQ(uploads.size(), 3u * kPerInstance);
  std::set<std::string> buckets;
  for (const auto& upload : uploads) {
    ASSERT_TRUE(upload.ok()) << upload.error().Text();
    EXPECT_TRUE(fs::exists(ObjectPath(*upload)));
    buckets.insert(upload->BucketName);
  }
  // All 18 uploads can find the bucket full at the same moment, yet they must agree on one new
  // bucket. With the full one that makes two bucket records in all.
  EXPECT_EQ(buckets.size(), 1u);
  EXPECT_FALSE(buckets.contains(first.BucketName));
  EXPECT_EQ(db_->Query<std::int64_t>("SELECT count(*) FROM bucket_metadata"), 2);
  EXPECT_EQ(db_->Query<std::int64_t>("SELECT count(*) FROM file_metadata WHERE bucket_name <> '" +
                                     first.BucketName + "'"),
            3 * kPerInstance);
}

TEST_F(SeveralInstancesTest, ClaimsAndReleasesThroughDifferentInstancesAreAllCounted) {
  StartInstances(3);
  const FileMetadata meta = MustUpload("shared.txt", "shared");
  constexpr int kPerInstance = 5;

  AllAtOnce(kPerInstance, [&](const UseCase& use_case, int) {
    tools::Status claimed = use_case.MakePermanent(ctx_, meta.RelativePath);
    EXPECT_TRUE(claimed.ok()) << claimed.error().Text();
  });
  ASSERT_TRUE(Record(meta.RelativePath).has_value());
  // 3 instances with 5 claims each give 15; a lost update between instances would leave fewer.
  EXPECT_EQ(Record(meta.RelativePath)->NumUsages, 3 * kPerInstance);

  // All releases but one: the object stays with one claim.
  AllAtOnce(kPerInstance, [&](const UseCase& use_case, int i) {
    // The address of the use case tells which instance is calling. One call of the first instance
    // is left out, so 14 releases bring the 15 claims down to 1.
    if (&use_case == instances_.front().use_case.get() && i == 0)
      return;
    tools::Status released = use_case.Delete(ctx_, meta.RelativePath);
    EXPECT_TRUE(released.ok()) << released.error().Text();
  });
  ASSERT_TRUE(Record(meta.RelativePath).has_value());
  EXPECT_EQ(Record(meta.RelativePath)->NumUsages, 1);
  EXPECT_TRUE(fs::exists(ObjectPath(meta)));
}

}  // namespace
}  // namespace file_storage::usecases
