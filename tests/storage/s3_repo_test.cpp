// The S3 back end against the test store (s3rver behind the signature-checking front), with
// awscli as the witness of what landed.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "src/repository/metadata.hpp"
#include "src/repository/s3_repo.hpp"
#include "tests/db/test_database.hpp"
#include "tests/s3/aws_cli.hpp"
#include "tests/storage/byte_sources.hpp"
#include "tests/storage/crafted_zip.hpp"

namespace file_storage::repository {
namespace {

using namespace std::string_literals;

using testing::CraftedEntry;
using testing::CraftZip;
using testing::TextSource;

// A source of `size` bytes that may or may not say its length up front.
class SizedSource final : public ByteSource {
 public:
  // The text is copied into inner_, not moved, because length_ is initialized after it and still
  // needs text.size().
  SizedSource(std::string text, bool tells_length) : inner_(text, 64 << 10), length_(text.size()) {
    if (!tells_length)
      length_.reset();
  }
  tools::Result<std::size_t> Read(std::span<char> buffer) override { return inner_.Read(buffer); }
  // An empty optional means the length is unknown until the source has been read to its end.
  std::optional<std::int64_t> Length() const override { return length_; }

 private:
  TextSource inner_;
  std::optional<std::int64_t> length_;
};

// Repeatable filler in which misplaced data shows. i * 31 alone would repeat every 256 bytes;
// adding i / 977 shifts the pattern by one every 977 bytes, so the whole repeats after 250,112.
// With seed 5, byte 0 is 5, byte 1 is 36, and byte 977 is 85 where the plain pattern would give
// 84.
std::string Bytes(std::size_t size, int seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 31 + i / 977 + seed) & 0xff);
  return out;
}

// Gives each test a bucket and a local scratch directory of its own on a store that other tests
// share. Expectations can therefore list a bucket's complete contents, while anything that works
// across buckets has to allow for strangers.
class S3RepoTest : public ::testing::Test {
 protected:
  // The work is here and not in a constructor because FAIL and GTEST_SKIP have to keep the test
  // body from running, and ASSERT needs a void function.
  void SetUp() override {
    endpoint_ = testing::Env("FS_TEST_S3_ENDPOINT");
    if (endpoint_.empty()) {
      // Where the services are required, a missing endpoint is a failure; otherwise a whole run
      // could skip these tests and still look successful.
      if (testing::ServicesRequired())
        FAIL() << "FS_TEST_S3_ENDPOINT is not set: source the services.env of scripts/services.sh";
      GTEST_SKIP() << "FS_TEST_S3_ENDPOINT is not set; run the tests through ./dev test";
    }
    s3::ClientOptions options;
    options.transport.endpoint = endpoint_;
    options.transport.credentials = {testing::Env("FS_TEST_S3_ACCESS_KEY"),
                                     testing::Env("FS_TEST_S3_SECRET_KEY"), ""};
    // The smallest part size lets an upload of a few megabytes already go in several parts.
    options.part_size = s3::kMinPartSize;
    auto client = s3::Client::New(options);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    client_ = *client;
    // The counter separates tests within one process, the process id separates processes running
    // side by side, and the random number covers a process id that comes round again on a store
    // that still holds older buckets.
    static std::atomic<int> counter{0};
    bucket_ = "fs-s3repo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
              std::to_string(std::random_device()() % 100000);
    scratch_ = std::filesystem::path(::testing::TempDir()) / ("s3repo-" + bucket_);
    std::filesystem::create_directories(scratch_);  // the storage root holds the scratch files
    repo_ = std::make_unique<S3Repo>(client_, scratch_.string());
    ASSERT_TRUE(repo_->CreateBucket(ctx_, bucket_).ok());
  }

  // gtest calls this after a skipped SetUp too; scratch_ is then still empty and nothing is
  // removed. The bucket stays in the store, which is one more reason for names that do not repeat.
  void TearDown() override { std::filesystem::remove_all(scratch_); }

  // awscli against the same endpoint (through the same signature check).
  testing::AwsCli Witness() const {
    return {endpoint_, testing::Env("FS_TEST_S3_ACCESS_KEY"),
            testing::Env("FS_TEST_S3_SECRET_KEY")};
  }

  // Lists the bucket through the client, not the repository, so bookkeeping keys such as those
  // below .pending/ are included in what the tests compare.
  std::set<std::string> Keys() const {
    std::set<std::string> keys;
    tools::Status listed =
        client_.ListObjects(ctx_, bucket_, {}, [&](const s3::ObjectInfo& object) {
          keys.insert(object.key);
          return tools::Ok();
        });
    EXPECT_TRUE(listed.ok()) << listed.error().Text();
    return keys;
  }

  // Stores an object by way of SaveFile. The ASSERT leaves just this helper: the calling test is
  // marked as failed but carries on with its next line.
  void Put(const std::string& key, const std::string& content) {
    TextSource source(content, 1 << 20);
    auto saved = repo_->SaveFile(ctx_, bucket_, key, source);
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
  }

  std::string ReadAll(const File& file) const {
    std::string out;
    char buffer[100000];
    for (;;) {
      // The bytes collected so far give the offset, so short reads are joined without gaps, and a
      // read of zero bytes ends the loop.
      auto n = file.ReadAt(buffer, static_cast<std::int64_t>(out.size()));
      EXPECT_TRUE(n.ok()) << n.error().Text();
      if (!n.ok() || *n == 0)
        return out;
      out.append(buffer, *n);
    }
  }

  // The entries of a packed archive and their contents.
  std::map<std::string, std::string> Unzip(const ScratchFile& archive) const {
    std::map<std::string, std::string> entries;
    int error = 0;
    // libzip takes over the descriptor it is given and closes it with the archive. The duplicate
    // keeps the scratch file's own descriptor open for its owner.
    zip_t* zip = zip_fdopen(::dup(archive.fd()), ZIP_RDONLY, &error);
    EXPECT_NE(zip, nullptr) << "zip error " << error;
    if (zip == nullptr)
      return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
      zip_stat_t st;
      zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
      // Sized from the entry's header, so the comparison below fails when the archive holds less
      // data than it declares.
      std::string content(st.size, '\0');
      zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
      EXPECT_EQ(zip_fread(f, content.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
      entries[st.name] = content;
    }
    // Closes the archive without writing anything back, which suits one that was opened just for
    // reading.
    zip_discard(zip);
    return entries;
  }

  tools::Context ctx_ = tools::Context::Background();
  std::string endpoint_;
  s3::Client client_;
  std::string bucket_;
  std::filesystem::path scratch_;
  // A pointer, because the repository can be built only once SetUp has a client and a scratch
  // directory.
  std::unique_ptr<S3Repo> repo_;
};

// Empty pieces vanish wherever they stand: "b//x/y/" splits into b, x and y, and gives bucket "b"
// with key "x/y". With fewer than two pieces both results are empty, so "b" alone does not even
// yield a bucket.
TEST(GetBucketObjectNameTest, SplitsAtSlashesDroppingEmptyPieces) {
  const struct {
    std::string path, bucket, key;
  } cases[] = {
      {"b/x", "b", "x"}, {"b//x/y/", "b", "x/y"}, {"/b/x y/z+1", "b", "x y/z+1"}, {"b", "", ""},
      {"", "", ""},      {"//b//", "", ""},
  };
  for (const auto& c : cases) {
    auto [bucket, key] = GetBucketObjectName(c.path);
    EXPECT_EQ(bucket, c.bucket) << c.path;
    EXPECT_EQ(key, c.key) << c.path;
  }
}

TEST_F(S3RepoTest, KeysOfEveryKindTravelIntactBothWays) {
  // Names that break when escaping goes wrong: a space against a plus sign, a literal percent
  // sign, letters outside ASCII, runs of dots, and slashes that have to stay separators. A mistake
  // in the signed path would make the request fail; one in the key itself would store the object
  // under another name.
  const std::vector<std::string> names = {"with space.txt", "a+b=c.bin",        "100%.txt",
                                          "naïve-файл.txt", "dots...in..name.", "sub/dir/x.y"};
  for (std::size_t i = 0; i < names.size(); ++i)
    Put(names[i], "content " + std::to_string(i));
  EXPECT_EQ(Keys(), std::set<std::string>(names.begin(), names.end()));
  // Fetched by a separate client, so an escaping mistake made alike in writing and reading cannot
  // cancel itself out.
  const auto landed = Witness().Download(bucket_);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(landed.at(names[i]), "content " + std::to_string(i));
    auto object = repo_->OpenObject(ctx_, bucket_ + "/" + names[i]);
    ASSERT_TRUE(object.ok()) << object.error().Text();
    EXPECT_EQ(ReadAll(object->Content), "content " + std::to_string(i));
    // The reported name is the last piece of the key: "x.y" for "sub/dir/x.y".
    EXPECT_EQ(object->Info.Name, std::filesystem::path(names[i]).filename().string());
    EXPECT_FALSE(object->Info.IsDir);
  }
}

TEST_F(S3RepoTest, UploadsOfAnySizeAndLengthLandWhole) {
  // Below the part size in one request; past it, or without a length, in parts.
  const struct {
    std::size_t size;
    // The four cases cross size with a known or unknown length: nothing at all, a small body of
    // unknown length, and two above the part size. The extra 7 bytes keep the last one from ending
    // on a whole megabyte.
    bool tells_length;
  } cases[] = {{0, true}, {1000, false}, {12 << 20, true}, {(11 << 20) + 7, false}};
  std::map<std::string, std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " " << c.tells_length);
    const std::string key = "obj-" + std::to_string(c.size) + "-" + std::to_string(c.tells_length);
    expected[key] = Bytes(c.size, static_cast<int>(c.size % 13));
    SizedSource source(expected[key], c.tells_length);
    auto saved = repo_->SaveFile(ctx_, bucket_, key, source);
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    // The count has to be right even when the source never stated a length.
    EXPECT_EQ(*saved, static_cast<std::int64_t>(c.size));
  }
  // Compares the whole bucket, so a stray object fails the test too. EXPECT_TRUE with == keeps
  // gtest from printing megabytes of content on a mismatch.
  EXPECT_TRUE(Witness().Download(bucket_) == expected);
}

TEST_F(S3RepoTest, AFailingUploadLeavesNeitherObjectNorParts) {
  class Broken final : public ByteSource {
   public:
    tools::Result<std::size_t> Read(std::span<char> buffer) override {
      // Fails after at least 7 MiB, which is past the 5 MiB that S3 sets as the smallest part. By
      // then an upload in parts has data to send, so there is something to clean up.
      if (given_ >= (7 << 20))
        return tools::Error("connection reset by peer");
      std::fill(buffer.begin(), buffer.end(), 'x');
      given_ += buffer.size();
      return buffer.size();
    }

   private:
    std::size_t given_ = 0;
  } source;
  auto saved = repo_->SaveFile(ctx_, bucket_, "broken", source);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().Message(), "repository s3SRepo SaveFile PutObject failed");
  EXPECT_TRUE(Keys().empty());
  // Parts of an unfinished upload do not appear in an object listing, so an empty Keys() would not
  // reveal them. They are counted separately.
  EXPECT_EQ(Witness().MultipartUploads(bucket_), 0);
}

TEST_F(S3RepoTest, RangedReadsFetchTheBytesAsked) {
  const std::string content = Bytes(3 << 20, 5);
  Put("big.bin", content);
  auto object = repo_->OpenObject(ctx_, bucket_ + "/big.bin");
  ASSERT_TRUE(object.ok()) << object.error().Text();
  EXPECT_EQ(object->Info.Size, static_cast<std::int64_t>(content.size()));
  // From the start, from the middle, across the end and exactly at the end. Five bytes remain at
  // (3 << 20) - 5, so a request for 50 returns 5. A read at 3 << 20 succeeds with zero bytes,
  // which is how ReadAll knows where to stop.
  const struct {
    std::int64_t offset;
    std::size_t length;
    std::size_t expected;
  } cases[] = {{0, 10, 10}, {(2 << 20) + 3, 100, 100}, {(3 << 20) - 5, 50, 5}, {3 << 20, 8, 0}};
  for (const auto& c : cases) {
    std::string buffer(c.length, '\0');
    auto n = object->Content.ReadAt(buffer, c.offset);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    ASSERT_EQ(*n, c.expected) << c.offset;
    EXPECT_TRUE(buffer.substr(0, *n) == content.substr(c.offset, c.expected)) << c.offset;
  }
}

TEST_F(S3RepoTest, FactsOfObjectsBucketsAndDirectories) {
  // Creates no object called "d": the directory exists merely because a key begins with "d/".
  Put("d/a", "1");
  Put("file.txt", "hello");

  auto info = repo_->GetFileInfo(ctx_, bucket_, "file.txt");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->Name, "file.txt");
  EXPECT_EQ(info->Size, 5);
  EXPECT_FALSE(info->IsDir);

  auto missing = repo_->GetFileInfo(ctx_, bucket_, "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "repository s3SRepo GetFileInfo Stat failed");
  // The store's own error code has to survive the wrapping, next to the general not-exist answer
  // that the disk back end gives as well.
  EXPECT_TRUE(s3::IsNoSuchKey(missing.error())) << missing.error().Text();
  EXPECT_TRUE(missing.error().IsNotExist());

  // The bucket itself, as the bucket placement asks for it.
  EXPECT_TRUE(repo_->GetFileInfo(ctx_, bucket_, "").ok());
  auto no_bucket = repo_->GetFileInfo(ctx_, bucket_ + "-gone", "");
  ASSERT_FALSE(no_bucket.ok());
  EXPECT_TRUE(no_bucket.error().IsNotExist()) << no_bucket.error().Text();

  // "d" counts as a directory with or without the closing slash, and so does a bucket alone. "di"
  // is neither an object nor a directory and is answered with false, where the disk back end
  // reports an error for an absent path.
  const struct {
    std::string path;
    bool dir;
  } dirs[] = {{bucket_ + "/d", true},
              {bucket_ + "/d/", true},
              {bucket_ + "/file.txt", false},
              {bucket_ + "/di", false},
              {bucket_, true}};
  for (const auto& c : dirs) {
    auto is_dir = repo_->IsDir(ctx_, c.path);
    ASSERT_TRUE(is_dir.ok()) << is_dir.error().Text();
    EXPECT_EQ(*is_dir, c.dir) << c.path;
  }

  auto dir = repo_->StatObject(ctx_, bucket_ + "/d");
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  EXPECT_TRUE(dir->IsDir);
  // Three ways to be missing: no such key, no such bucket, and a name with a NUL byte in it. The s
  // suffix keeps that byte; a plain literal would end at it and turn the path into an ordinary
  // one.
  for (const std::string& path : {bucket_ + "/di", bucket_ + "-gone/x", bucket_ + "/a\0b"s}) {
    auto gone = repo_->StatObject(ctx_, path);
    ASSERT_FALSE(gone.ok()) << path;
    EXPECT_NE(gone.error().Find<ObjectNotFoundDetail>(), nullptr) << gone.error().Text();
  }
  // A bucket alone names no object: a fault of the request, not a missing object.
  auto bucket_only = repo_->StatObject(ctx_, bucket_);
  ASSERT_FALSE(bucket_only.ok());
  EXPECT_EQ(bucket_only.error().Find<ObjectNotFoundDetail>(), nullptr);
}

TEST_F(S3RepoTest, DeletingADirectoryRecordRemovesItsTreeOnlyInBulk) {
  // More than one bulk request and one listing page.
  std::vector<std::thread> putters;
  // Eight threads each take every eighth number from their own start (0, 8, 16 and so on; 1, 9, 17
  // and so on), so 1,003 keys are written once each without a lock. S3 lists and bulk-deletes at
  // most 1,000 keys per request.
  for (int t = 0; t < 8; ++t)
    putters.emplace_back([&, t] {
      for (int i = t; i < 1003; i += 8) {
        s3::MemoryReader x("x");
        // Goes through the client directly, which spares a thousand small uploads the repository's
        // own steps.
        auto put = client_.PutObject(ctx_, bucket_, "d/sub/" + std::to_string(i), x, 1);
        EXPECT_TRUE(put.ok()) << put.error().Text();
      }
    });
  // All writes have to be finished before the delete, or a late one would put a key back into the
  // removed tree.
  for (std::thread& putter : putters)
    putter.join();
  Put("d/a", "a");
  // Each shares the first letter with the tree but lies outside "d/". Deleting by the prefix "d"
  // without the slash would take them along. The object "d" may exist beside the directory of that
  // name, since S3 keys are plain strings.
  for (const char* sibling : {"d2/x", "d.txt", "d"})
    Put(sibling, "keep");
  FileMetadata dir;
  dir.BucketName = bucket_;
  dir.Name = "d";
  // This flag makes the delete cover everything below the name; the record further down leaves it
  // unset and removes one key.
  dir.IsDirectory = true;
  ASSERT_TRUE(repo_->DeleteFile(ctx_, dir).ok());
  EXPECT_EQ(Keys(), (std::set<std::string>{"d2/x", "d.txt", "d"}));

  FileMetadata file;
  file.BucketName = bucket_;
  file.Name = "d.txt";
  ASSERT_TRUE(repo_->DeleteFile(ctx_, file).ok());
  // Already gone: still success.
  ASSERT_TRUE(repo_->DeleteFile(ctx_, file).ok());
  EXPECT_EQ(Keys(), (std::set<std::string>{"d2/x", "d"}));
}

TEST_F(S3RepoTest, CopiesKeepTheSourceAndReplaceTheTarget) {
  Put("src.txt", "new content");
  Put("dst.txt", "old");
  ASSERT_TRUE(repo_->MoveAndOverwriteFile(ctx_, bucket_, bucket_, "src.txt", "dst.txt").ok());
  // The target holds a space and a plus sign, so the copy request has to escape them correctly as
  // well.
  ASSERT_TRUE(repo_->MoveAndOverwriteFileByPath(ctx_, bucket_ + "/src.txt", bucket_, "c p+y").ok());
  // A directory object: its tree replaces the target's.
  Put("tree/a", "1");
  Put("tree/sub/b", "2");
  Put("moved/old", "gone");
  // The old content of the target goes first: "moved/old" is missing from the expected contents
  // below, so the two trees are not merged.
  ASSERT_TRUE(repo_->MoveAndOverwriteFile(ctx_, bucket_, bucket_, "tree", "moved").ok());
  // The sources are still listed, for the single file and for the tree: on this back end the
  // operation copies, whatever its name says.
  EXPECT_EQ(Witness().Download(bucket_),
            (std::map<std::string, std::string>{{"src.txt", "new content"},
                                                {"dst.txt", "new content"},
                                                {"c p+y", "new content"},
                                                {"tree/a", "1"},
                                                {"tree/sub/b", "2"},
                                                {"moved/a", "1"},
                                                {"moved/sub/b", "2"}}));
  auto missing = repo_->MoveAndOverwriteFile(ctx_, bucket_, bucket_, "none", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "repository s3SRepo MoveAndOverwriteFile CopyObject failed");
  // Making an existing bucket again is no failure: two instances may race to make one.
  EXPECT_TRUE(repo_->CreateBucket(ctx_, bucket_).ok());
}

TEST_F(S3RepoTest, UnpacksEntriesIntoKeysBelowTheDirectoryName) {
  // Six megabytes and 11 bytes, enough to need an upload in parts while the entry is being
  // inflated.
  const std::string big = Bytes((6 << 20) + 11, 3);
  Put("archive.zip", CraftZip({{.name = "dir/"},
                               {.name = "dir/f.txt", .content = "f", .deflate = true},
                               {.name = "a/../b.txt", .content = "b"},
                               {.name = "big.bin", .content = big, .deflate = true}}));
  auto archive = repo_->OpenFile(ctx_, bucket_, "archive.zip");
  ASSERT_TRUE(archive.ok());
  auto info = repo_->GetFileInfo(ctx_, bucket_, "archive.zip");
  ASSERT_TRUE(info.ok());
  auto written = repo_->UnpackZip(ctx_, *archive, info->Size, bucket_, "u1");
  ASSERT_TRUE(written.ok()) << written.error().Text();
  // Counts inflated content: one byte each for f.txt and b.txt plus 6,291,467 for big.bin,
  // 6,291,469 in all. The directory entry adds nothing.
  EXPECT_EQ(*written, static_cast<std::int64_t>(2 + big.size()));
  // "dir/" leaves no key of its own, and "a/../b.txt" is reduced to "b.txt", which is allowed
  // because it stays below u1.
  EXPECT_EQ(Keys(),
            (std::set<std::string>{"archive.zip", "u1/dir/f.txt", "u1/b.txt", "u1/big.bin"}));
  const auto landed = Witness().Download(bucket_);
  EXPECT_EQ(landed.at("u1/dir/f.txt"), "f");
  EXPECT_EQ(landed.at("u1/b.txt"), "b");
  EXPECT_TRUE(landed.at("u1/big.bin") == big);
  // The archive stays open for its owner.
  char first[2];
  EXPECT_TRUE(archive->ReadAt(first, 0).ok());
}

TEST_F(S3RepoTest, RefusesTaintedAndCorruptEntriesWithoutStoringThem) {
  // The sibling case is aimed at a check by plain prefix: below u2, "../u2x/f" resolves to
  // "u2x/f", which does begin with "u2" but lies outside "u2/". The last case declares 20 bytes
  // for a body of 10.
  const struct {
    std::string name;
    std::vector<CraftedEntry> entries;
    std::string expected;
  } cases[] = {
      {"climbing",
       {{.name = "ok.txt", .content = "ok"}, {.name = "../evil.txt", .content = "e"}},
       "content filepath is tainted: ../evil.txt"},
      {"sibling", {{.name = "../u2x/f", .content = "e"}}, "content filepath is tainted: ../u2x/f"},
      // A declared size that differs from the content: a truncated object must not appear.
      {"lying size", {{.name = "short.txt", .content = "0123456789", .declared_size = 20}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same key, so the set of keys allowed at the end of the loop is the
    // same each time.
    Put("bad.zip", CraftZip(c.entries));
    auto archive = repo_->OpenFile(ctx_, bucket_, "bad.zip");
    ASSERT_TRUE(archive.ok());
    auto info = repo_->GetFileInfo(ctx_, bucket_, "bad.zip");
    ASSERT_TRUE(info.ok());
    auto written = repo_->UnpackZip(ctx_, *archive, info->Size, bucket_, "u2");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().Message(), "repository s3SRepo UnpackZip unpackArchiveEntry failed");
    EXPECT_NE(written.error().Text().find(c.expected), std::string::npos) << written.error().Text();
    // Unpacking is not all or nothing: "ok.txt" comes before the tainted entry and may already be
    // stored when the failure occurs. No key may come from the refused entry itself or lie outside
    // u2.
    for (const std::string& key : Keys())
      EXPECT_TRUE(key == "bad.zip" || key == "u2/ok.txt") << key;
  }
}

TEST_F(S3RepoTest, PacksAnObjectOrTheTreeUnderAKeyButNotItsSiblings) {
  Put("d/a.txt", "a");
  Put("d/sub/b.txt", "b");
  Put("d2/no.txt", "no");
  Put("d.txt", "no");
  Put("single.txt", "s");

  // Entry names are relative to the path that was packed, so "d/sub/b.txt" appears as "sub/b.txt"
  // when packing "d" and as "b.txt" when packing "d/sub". A single object goes in under its own
  // last name.
  const struct {
    std::string path;
    std::map<std::string, std::string> entries;
  } cases[] = {{"d", {{"a.txt", "a"}, {"sub/b.txt", "b"}}},
               {"d/sub", {{"b.txt", "b"}}},
               {"single.txt", {{"single.txt", "s"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto archive = repo_->CreateScratchFile();
    ASSERT_TRUE(archive.ok()) << archive.error().Text();
    tools::Status packed = repo_->ZipRecursive(ctx_, bucket_ + "/" + c.path, *archive);
    ASSERT_TRUE(packed.ok()) << packed.error().Text();
    // An exact comparison, so "d2/no.txt" and "d.txt", which merely begin with the same letter,
    // must not slip into the archive of "d".
    EXPECT_EQ(Unzip(*archive), c.entries);
  }
  auto archive = repo_->CreateScratchFile();
  ASSERT_TRUE(archive.ok());
  // A path with nothing below it has to fail as not found, not produce an empty archive.
  tools::Status missing = repo_->ZipRecursive(ctx_, bucket_ + "/nothing", *archive);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Find<ObjectNotFoundDetail>(), nullptr) << missing.error().Text();
}

TEST_F(S3RepoTest, RecoveryKeepsCommittedObjectsAndRemovesOnlyOldMarksWithoutRecords) {
  // Each mark is made before its object, as an upload has to do it: if the process died between
  // the two steps in the other order, an object would remain with nothing pointing to it.
  auto committed_mark = repo_->MarkPending(bucket_, "kept.txt");
  ASSERT_TRUE(committed_mark.ok()) << committed_mark.error().Text();
  Put("kept.txt", "k");
  auto orphan_mark = repo_->MarkPending(bucket_, "orphan.txt");
  ASSERT_TRUE(orphan_mark.ok());
  Put("orphan.txt", "o");
  // The mark names the directory, while the object lies below it at "tree/x". Recovery has to
  // treat the mark as covering the whole tree.
  auto tree_mark = repo_->MarkPending(bucket_, "tree");
  ASSERT_TRUE(tree_mark.ok());
  Put("tree/x", "t");
  auto settled = repo_->MarkPending(bucket_, "settled.txt");
  ASSERT_TRUE(settled.ok());
  Put("settled.txt", "s");
  (*settled)->Settle();
  // Settling removes the mark from the store at once and leaves the object alone.
  EXPECT_EQ(Keys().count(".pending/settled.txt"), 0u);

  // The store is shared with tests running beside this one: the objects of their uploads in
  // flight count as committed, so that the recovery with no grace below leaves them alone.
  auto committed = [&](std::string_view rel) -> tools::Result<bool> {
    // Receives a path made of bucket and key, and says yes for kept.txt and for everything in
    // other buckets. For orphan.txt, tree and settled.txt it says no.
    return !rel.starts_with(bucket_ + "/") || rel == bucket_ + "/kept.txt";
  };
  // Marks this young may belong to a live instance's upload: nothing of theirs is touched.
  auto young = repo_->RecoverInterrupted(committed);
  ASSERT_TRUE(young.ok()) << young.error().Text();
  EXPECT_TRUE(young->empty());
  // The mark of kept.txt is gone even though it is young: its record shows that the upload
  // finished, so no waiting is needed. The two marks without records stay, together with their
  // objects.
  EXPECT_EQ(Keys(), (std::set<std::string>{".pending/orphan.txt", ".pending/tree", "kept.txt",
                                           "orphan.txt", "tree/x", "settled.txt"}));

  // Once the marks are older than the grace, their objects without records go.
  S3Repo later(client_, scratch_.string(), {}, std::chrono::seconds(0));
  // This repository was built with a grace of zero seconds, so the marks count as old at once and
  // the test need not wait.
  auto old = later.RecoverInterrupted(committed);
  ASSERT_TRUE(old.ok()) << old.error().Text();
  // The result names what was marked, so the tree appears as "tree" and not as the key "tree/x"
  // that was removed with it.
  EXPECT_EQ(std::set<std::string>(old->begin(), old->end()),
            (std::set<std::string>{bucket_ + "/orphan.txt", bucket_ + "/tree"}));
  // settled.txt survives although the callback denies having a record of it: recovery starts from
  // the marks, and an object without one is not considered.
  EXPECT_EQ(Keys(), (std::set<std::string>{"kept.txt", "settled.txt"}));
}

}  // namespace
}  // namespace file_storage::repository
