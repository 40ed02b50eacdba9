// The S3 client against the test store (s3rver behind the front that checks every signature),
// with awscli as the independent witness of what landed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/s3/client.hpp"
#include "src/s3/object_reader.hpp"
#include "tests/db/test_database.hpp"
#include "tests/s3/aws_cli.hpp"
#include "tools/core/unique_fd.hpp"

namespace file_storage::s3 {
namespace {

using testing::CommandResult;
using testing::Env;
using testing::ShellQuote;

// Byte i of every test object: objects of any size can be made and checked without holding them.
char PatternByte(std::int64_t i) {
  // The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0 and byte
  // 256 is 1. Data shifted by a round block size therefore does not pass for the right data.
  return static_cast<char>((i * 7 + i / 251) & 0xff);
}

// Gives the bytes [from, from + size) of the endless pattern, so a range read at offset n is
// compared with Pattern(length, n).
std::string Pattern(std::int64_t size, std::int64_t from = 0) {
  std::string out(static_cast<std::size_t>(size), '\0');
  for (std::int64_t i = 0; i < size; ++i)
    out[static_cast<std::size_t>(i)] = PatternByte(from + i);
  return out;
}

// Produces the pattern in small pieces; fails after `fail_after` bytes when asked to.
class PatternReader final : public Reader {
 public:
  // A negative fail_after turns the failure off.
  explicit PatternReader(std::int64_t size, std::int64_t fail_after = -1)
      : size_(size), fail_after_(fail_after) {}
  tools::Result<std::size_t> Read(std::span<char> buffer) override {
    // The check comes before a piece is made, so the pieces handed out may run past fail_after;
    // the first call that finds the mark reached fails.
    if (fail_after_ >= 0 && produced_ >= fail_after_)
      return tools::Error("pattern source broke");
    // A piece is bounded by the buffer, by what is left and by 64 KiB. Once everything is produced
    // n is 0, which tells the caller that the source has ended.
    const std::int64_t n = std::min<std::int64_t>(
        {static_cast<std::int64_t>(buffer.size()), size_ - produced_, 64 << 10});
    for (std::int64_t i = 0; i < n; ++i)
      buffer[static_cast<std::size_t>(i)] = PatternByte(produced_ + i);
    produced_ += n;
    return static_cast<std::size_t>(n);
  }
  std::int64_t produced() const { return produced_; }

 private:
  std::int64_t size_;
  std::int64_t fail_after_;
  std::int64_t produced_ = 0;
};

// Gives each test a client and a newly made bucket of its own, so tests can check the full
// contents of the bucket. The helpers come in two kinds: Put and List go through the client under
// test, while the Aws ones ask awscli with the same endpoint and keys. A test that writes with one
// and reads with the other does not depend on the client being consistent with itself.
class S3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = Env("FS_TEST_S3_ENDPOINT");
    access_key_ = Env("FS_TEST_S3_ACCESS_KEY");
    secret_key_ = Env("FS_TEST_S3_SECRET_KEY");
    if (endpoint_.empty()) {
      // Where the services are required a missing endpoint is a failure, so a broken setup cannot
      // pass as a row of skipped tests. Both macros return from SetUp, and the test body does not
      // run.
      if (testing::ServicesRequired())
        FAIL() << "FS_TEST_S3_ENDPOINT is not set: source the services.env of scripts/services.sh";
      GTEST_SKIP() << "FS_TEST_S3_ENDPOINT is not set; run the tests through ./dev test";
    }
    auto client = Client::New(Options());
    // A fatal failure in SetUp keeps the test body from running with an unusable client.
    ASSERT_TRUE(client.ok()) << client.error().Text();
    client_ = std::move(*client);
    // The process id separates test processes running at once, the counter separates tests within
    // one process, and the random number covers a process id that comes round again.
    static std::atomic<int> counter{0};
    bucket_ = "fs-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
              std::to_string(std::random_device()() % 100000);
    auto made = client_.MakeBucket(ctx_, bucket_);
    ASSERT_TRUE(made.ok()) << made.error().Text();
  }

  ClientOptions Options() const {
    ClientOptions options;
    options.transport.endpoint = endpoint_;
    options.transport.credentials = {access_key_, secret_key_, ""};
    // The smallest part size lets objects of about a dozen MiB go up in several parts, which keeps
    // the multipart tests quick.
    options.part_size = kMinPartSize;
    return options;
  }

  // awscli against the same endpoint (through the same signature check).
  testing::CommandResult Aws(const std::string& args, const std::string& secret = "") const {
    // An empty secret makes Run use the fixture's own key.
    return Witness().Run(args, secret);
  }
  std::map<std::string, std::string> AwsDownload() const { return Witness().Download(bucket_); }
  std::set<std::string> AwsKeys() const { return Witness().Keys(bucket_); }
  int AwsMultipartUploads() const { return Witness().MultipartUploads(bucket_); }
  testing::AwsCli Witness() const { return {endpoint_, access_key_, secret_key_}; }

  // The reader is local to the call, so threads calling Put at once share just the client, the
  // context and the bucket name.
  tools::Status Put(const std::string& key, const std::string& data) const {
    MemoryReader reader(data);
    auto put =
        client_.PutObject(ctx_, bucket_, key, reader, static_cast<std::int64_t>(data.size()));
    if (!put.ok())
      return put.error();
    return tools::Ok();
  }

  // Keys come back in the order the callback saw them, repeats included. A failed listing is
  // recorded as a test failure and the keys seen until then are returned.
  std::vector<std::string> List(const ListOptions& options) const {
    std::vector<std::string> keys;
    auto listed = client_.ListObjects(ctx_, bucket_, options, [&keys](const ObjectInfo& info) {
      keys.push_back(info.key);
      return tools::Ok();
    });
    EXPECT_TRUE(listed.ok()) << listed.error().Text();
    return keys;
  }

  std::string endpoint_;
  std::string access_key_;
  std::string secret_key_;
  tools::Context ctx_;
  Client client_;
  std::string bucket_;
};

TEST_F(S3ClientTest, KeysWithAwkwardCharactersRoundTrip) {
  // Each name breaks under some wrong encoding: a plus decoded as a space, %20 decoded once too
  // often, a lone percent sign, a ? or # that would end the path of a URL. The b after \xbc is
  // written \x62 because a hex escape swallows every hex digit that follows it.
  const std::vector<std::string> keys = {"plain.txt",
                                         "with space.txt",
                                         "plus+sign.txt",
                                         "equals=sign",
                                         "percent%20.txt",
                                         "100%",
                                         "\xc3\xbc\x62\xc3\xa9r-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87",
                                         "dots..in.name.",
                                         "dir/sub/file.txt",
                                         "a&b?c#d;e,f"};
  std::map<std::string, std::string> expected;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const std::string data = "content of " + key;
    expected[key] = data;
    ASSERT_TRUE(Put(key, data).ok());
    auto info = client_.StatObject(ctx_, bucket_, key);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(info->size, static_cast<std::int64_t>(data.size()));
  }
  // The map comparison catches a key stored under a changed name as well as wrong contents.
  EXPECT_EQ(AwsDownload(), expected);
  EXPECT_EQ(AwsKeys(), std::set<std::string>(keys.begin(), keys.end()));
  std::vector<std::string> listed = List({});
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            std::set<std::string>(keys.begin(), keys.end()));
}

TEST_F(S3ClientTest, ListingFollowsContinuationTokensAndPrefixes) {
  std::vector<std::string> expected;
  for (int i = 0; i < 23; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "p/%02d.txt", i);
    expected.emplace_back(key);
    ASSERT_TRUE(Put(key, "x").ok());
  }
  ASSERT_TRUE(Put("p/deeper/z.txt", "z").ok());
  ASSERT_TRUE(Put("q.txt", "q").ok());

  // The prefix matches 24 keys, the 23 numbered ones and the deeper one, so pages of 5 take at
  // least five requests.
  ListOptions paged{.prefix = "p/", .page_size = 5};
  std::vector<std::string> all = expected;
  all.insert(all.begin() + 23, "p/deeper/z.txt");
  // Listings come in byte order and the vectors are compared in order, so a key lost, repeated or
  // misplaced at a page boundary fails the test. Digits sort before letters, which puts
  // p/deeper/z.txt last.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(List(paged), all);

  // Without recursion p/deeper/z.txt is left out and nothing is reported in its place: exactly the
  // 23 keys directly under p/ are expected.
  ListOptions one_level{.prefix = "p/", .recursive = false, .page_size = 4};
  EXPECT_EQ(List(one_level), expected);

  ListOptions first{.prefix = "p/", .max_one_key = true};
  EXPECT_EQ(List(first), std::vector<std::string>{"p/00.txt"});
  EXPECT_TRUE(List({.prefix = "nothing/"}).empty());

  // An error of the callback ends the listing and comes back as it is.
  int seen = 0;
  // With pages of 5 the seventh key lies on the second page, so the stop is tried after a
  // continuation. The count staying at 7 shows that the callback was not called again.
  auto stopped = client_.ListObjects(ctx_, bucket_, paged, [&seen](const ObjectInfo&) {
    return ++seen == 7 ? tools::Status(tools::Error("enough")) : tools::Ok();
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Text(), "enough");
  EXPECT_EQ(seen, 7);
}

TEST_F(S3ClientTest, ReaderFetchesRangesOnDemand) {
  const std::int64_t size = (3 << 20) + 123;
  PatternReader source(size);
  ASSERT_TRUE(client_.PutObject(ctx_, bucket_, "ranged.bin", source, size).ok());

  auto reader = client_.GetObject(ctx_, bucket_, "ranged.bin");
  ASSERT_TRUE(reader.ok());
  struct Case {
    std::int64_t offset;
    std::size_t length;
    std::size_t expected;
  };
  // Has to agree with the window of the reader, or the second case no longer crosses a boundary.
  // The cases share one reader and their order matters: the read at offset 5 goes backwards
  // because the one before it ended past the first window.
  const std::int64_t window = 1 << 20;
  for (const Case& c : std::vector<Case>{{0, 10, 10},
                                         {window - 3, 6, 6},  // crosses a window boundary
                                         {5, 100, 100},       // before the current window
                                         {size - 5, 10, 5},   // runs past the end
                                         {size, 10, 0},
                                         {size + 100, 10, 0},
                                         {100, 2 << 20, 2 << 20}}) {  // straight into the buffer
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
    std::string buffer(c.length, '\0');
    auto n = reader->ReadAt(buffer, c.offset);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    ASSERT_EQ(*n, c.expected);
    // Compared as a bool, since EXPECT_EQ would print up to 2 MiB on a mismatch. A read at or past
    // the end gives 0 bytes, and two empty strings match.
    EXPECT_TRUE(buffer.substr(0, *n) == Pattern(static_cast<std::int64_t>(*n), c.offset));
  }
  auto info = reader->Stat();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, size);
  EXPECT_FALSE(info->etag.empty());

  // Sequential reads in small pieces see the whole object.
  auto sequential = client_.GetObject(ctx_, bucket_, "ranged.bin");
  ASSERT_TRUE(sequential.ok());
  std::int64_t total = 0;
  bool same = true;
  std::string piece(64 << 10, '\0');
  for (;;) {
    auto n = sequential->Read(piece);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    // Zero bytes mean the end; a shorter piece before that is allowed, which is why the position
    // moves by *n and not by the size of the buffer.
    if (*n == 0)
      break;
    // Mismatches are gathered in one flag, so a shifted stream gives one failure instead of one
    // for every piece.
    same = same && piece.substr(0, *n) == Pattern(static_cast<std::int64_t>(*n), total);
    total += static_cast<std::int64_t>(*n);
  }
  EXPECT_EQ(total, size);
  EXPECT_TRUE(same);
}

TEST_F(S3ClientTest, ReaderRefusesToMixVersionsOfAReplacedObject) {
  const std::string first(3 << 20, 'a');
  ASSERT_TRUE(Put("replaced.bin", first).ok());
  auto reader = client_.GetObject(ctx_, bucket_, "replaced.bin");
  ASSERT_TRUE(reader.ok());
  std::string buffer(100, '\0');
  // This first answer ties the reader to the version it has seen.
  ASSERT_TRUE(reader->ReadAt(buffer, 0).ok());
  EXPECT_EQ(buffer, std::string(100, 'a'));

  // The new object has the same size as the old one, so the length cannot give the replacement
  // away.
  ASSERT_TRUE(Put("replaced.bin", std::string(3 << 20, 'b')).ok());
  auto later = reader->ReadAt(buffer, 2 << 20);  // outside the window read so far
  ASSERT_FALSE(later.ok()) << "read bytes of the new version: " << buffer.substr(0, 10);
  EXPECT_EQ(S3ErrorCode(later.error()), kPreconditionFailed) << later.error().Text();

  // A new reader sees the new version.
  auto fresh = client_.GetObject(ctx_, bucket_, "replaced.bin");
  ASSERT_TRUE(fresh.ok());
  auto n = fresh->ReadAt(buffer, 2 << 20);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(buffer, std::string(100, 'b'));
}

// One GET streams each range, read front to back in pieces smaller than the range and than
// what curl hands over at once: every byte arrives, in order, and the range's end is kept.
TEST_F(S3ClientTest, StreamedRangesArriveByteExact) {
  const std::int64_t size = (5 << 20) + 321;
  PatternReader source(size);
  ASSERT_TRUE(client_.PutObject(ctx_, bucket_, "streamed.bin", source, size).ok());
  struct Case {
    const char* name;
    std::int64_t from;
    std::int64_t end;
    std::size_t piece;
  };
  // The pieces are chosen against the ranges: 100000 does not divide the second range, so its last
  // piece is short (31 full ones and 44745 bytes), and the 3 MiB piece is larger than the whole 2
  // MiB suffix.
  for (const Case& c : std::vector<Case>{{"whole object", 0, size, 1 << 20},
                                         {"ends mid-object", 1000, (3 << 20) + 17, 100000},
                                         {"suffix", size - (2 << 20), size, 3 << 20},
                                         {"end past the object", size - 10, size + 500, 4096}}) {
    SCOPED_TRACE(c.name);
    // Unlooked-up readers take the version of their first answer.
    auto reader = client_.GetObject(ctx_, bucket_, "streamed.bin");
    ASSERT_TRUE(reader.ok());
    std::string got;
    std::string piece(c.piece, '\0');
    for (std::int64_t at = c.from;;) {
      // The end stays the same from call to call while the offset moves on by what arrived, so the
      // calls continue one range.
      auto n = reader->ReadStreamed(piece, at, c.end);
      ASSERT_TRUE(n.ok()) << n.error().Text();
      if (*n == 0)
        break;
      got.append(piece, 0, *n);
      at += static_cast<std::int64_t>(*n);
    }
    // A range reaching past the object ends with it: from size - 10 to size + 500 gives 10 bytes.
    const std::int64_t end = std::min(c.end, size);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(end - c.from));
    EXPECT_TRUE(got == Pattern(end - c.from, c.from)) << "bytes differ from the object";
  }
}

// A streamed answer read to its end gives its connection back; one dropped half-read is aborted
// and its connection closed, so the next request cannot read the rest of the old body.
TEST_F(S3ClientTest, AStreamLeftHalfReadClosesItsConnection) {
  const std::int64_t size = 4 << 20;
  PatternReader source(size);
  ASSERT_TRUE(client_.PutObject(ctx_, bucket_, "half.bin", source, size).ok());
  // A transport of its own starts without open connections, so the counts below come from this
  // test's requests alone.
  Transport transport(Options().transport);
  for (const bool to_the_end : {true, false}) {
    SCOPED_TRACE(to_the_end ? "read to the end" : "left half-read");
    {
      // The stream lives in an inner block so that it is destroyed before the next request, which
      // is the moment its connection is either kept or closed.
      auto stream =
          transport.Stream(ctx_, Request{.method = "GET", .bucket = bucket_, .key = "half.bin"});
      ASSERT_TRUE(stream.ok()) << stream.error().Text();
      ASSERT_EQ(stream->response().status, 200);
      std::string piece(64 << 10, '\0');
      std::int64_t total = 0;
      bool same = true;
      // The bound of size + 1 cannot be reached, so the full read goes on until Read returns 0 and
      // the end of the body has been seen. The half read stops after four full pieces of 64 KiB,
      // exactly 262144 bytes.
      while (total < (to_the_end ? size + 1 : 256 << 10)) {
        auto n = stream->Read(piece);
        ASSERT_TRUE(n.ok()) << n.error().Text();
        if (*n == 0)
          break;
        same = same && piece.substr(0, *n) == Pattern(static_cast<std::int64_t>(*n), total);
        total += static_cast<std::int64_t>(*n);
      }
      EXPECT_TRUE(same);
      EXPECT_EQ(total, to_the_end ? size : 256 << 10);
    }
    auto next = transport.PerformOk(ctx_, Request{.method = "GET", .bucket = bucket_});
    ASSERT_TRUE(next.ok()) << next.error().Text();
    // In the first round the finished stream leaves its connection for this request, so none is
    // opened. In the second round the dropped stream takes its connection with it, and this
    // request has to open one.
    EXPECT_EQ(next->new_connections, to_the_end ? 0 : 1);
  }
}

TEST_F(S3ClientTest, StreamedReadsRefuseAReplacedObject) {
  ASSERT_TRUE(Put("replaced.bin", std::string(3 << 20, 'a')).ok());
  auto reader = client_.GetObject(ctx_, bucket_, "replaced.bin");
  ASSERT_TRUE(reader.ok());
  std::string buffer(1 << 20, '\0');
  ASSERT_TRUE(reader->ReadStreamed(buffer, 0, 1 << 20).ok());
  // The whole buffer is compared, so a short first read would fail here on the zero bytes left at
  // its tail.
  EXPECT_EQ(buffer, std::string(1 << 20, 'a'));

  ASSERT_TRUE(Put("replaced.bin", std::string(3 << 20, 'b')).ok());
  auto later = reader->ReadStreamed(buffer, 2 << 20, 3 << 20);  // a new range: a new GET
  ASSERT_FALSE(later.ok()) << "read bytes of the new version: " << buffer.substr(0, 10);
  EXPECT_EQ(S3ErrorCode(later.error()), kPreconditionFailed) << later.error().Text();
}

TEST_F(S3ClientTest, EmptyObjectReadsAsEnded) {
  ASSERT_TRUE(Put("empty", "").ok());
  auto reader = client_.GetObject(ctx_, bucket_, "empty");
  ASSERT_TRUE(reader.ok());
  std::string buffer(16, '\0');
  // No byte range of an empty object can be satisfied, yet the reader has to report a plain end
  // and not an error.
  auto n = reader->ReadAt(buffer, 0);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 0u);
  auto info = reader->Stat();
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->size, 0);
}

TEST_F(S3ClientTest, LargeObjectsGoUpInParts) {
  struct Case {
    const char* key;
    std::int64_t size;
    bool length_known;
  };
  // The cases cover a known length over several parts, an unknown length that turns out large, an
  // unknown length that ends within the first part, and a size of exactly one part, where an
  // off-by-one could send an extra empty part.
  for (const Case& c :
       {Case{"known.bin", (12 << 20) + 7, true}, Case{"unknown.bin", (11 << 20) + 3, false},
        Case{"unknown-small.bin", 1000, false}, Case{"exact-part.bin", kMinPartSize, true}}) {
    SCOPED_TRACE(c.key);
    PatternReader source(c.size);
    // A length of -1 says that it is not known beforehand, so the client finds the end by reading.
    auto put = client_.PutObject(ctx_, bucket_, c.key, source, c.length_known ? c.size : -1);
    ASSERT_TRUE(put.ok()) << put.error().Text();
    EXPECT_EQ(put->size, c.size);
  }
  const std::map<std::string, std::string> landed = AwsDownload();
  ASSERT_EQ(landed.size(), 4u);
  for (const auto& [key, data] : landed) {
    SCOPED_TRACE(key);
    // This proves the bytes but not the length, because a truncated object still matches the
    // pattern of its own size. The sizes are therefore checked one by one below.
    EXPECT_TRUE(data == Pattern(static_cast<std::int64_t>(data.size())));
  }
  EXPECT_EQ(landed.at("known.bin").size(), (12u << 20) + 7);
  EXPECT_EQ(landed.at("unknown.bin").size(), (11u << 20) + 3);
  EXPECT_EQ(landed.at("unknown-small.bin").size(), 1000u);
  EXPECT_EQ(landed.at("exact-part.bin").size(), static_cast<std::size_t>(kMinPartSize));
  // An upload that was completed is no longer listed; one still open would keep its parts in the
  // store.
  EXPECT_EQ(AwsMultipartUploads(), 0);
}

TEST_F(S3ClientTest, FailedMultipartUploadIsAbortedWithoutParts) {
  for (const bool length_known : {true, false}) {
    SCOPED_TRACE(length_known ? "known length" : "unknown length");
    const std::int64_t size = 14 << 20;
    // The source hands out 7 MiB, then one more piece because the mark is 5 bytes further on, and
    // fails at the next read. By then the first part is complete.
    PatternReader source(size, (7 << 20) + 5);  // breaks inside the second part
    auto put = client_.PutObject(ctx_, bucket_, "broken.bin", source, length_known ? size : -1);
    ASSERT_FALSE(put.ok());
    EXPECT_NE(put.error().Text().find("pattern source broke"), std::string::npos)
        << put.error().Text();
    // The error of the source has to come back without a second one from the clean-up.
    EXPECT_EQ(put.error().Text().find("abort failed"), std::string::npos) << put.error().Text();
    EXPECT_EQ(AwsMultipartUploads(), 0);
    // Neither open parts nor a truncated object may remain under the key.
    auto stat = client_.StatObject(ctx_, bucket_, "broken.bin");
    ASSERT_FALSE(stat.ok());
    EXPECT_TRUE(IsNoSuchKey(stat.error())) << stat.error().Text();
  }
}

TEST_F(S3ClientTest, SourceShorterThanDeclaredFailsThePut) {
  PatternReader source(100);
  // The source ends cleanly after 100 bytes, so the missing 100 can be noticed only by counting
  // against the declared length.
  auto put = client_.PutObject(ctx_, bucket_, "short.bin", source, 200);
  ASSERT_FALSE(put.ok());
  EXPECT_NE(put.error().Text().find("s3 upload source ended after 100 of 200 bytes"),
            std::string::npos)
      << put.error().Text();
  EXPECT_TRUE(AwsKeys().empty());
}

TEST_F(S3ClientTest, CopyKeepsSourceAndReplacesTarget) {
  // The source of a copy travels in a request header and needs its own encoding; the space, the
  // slash and the plus would show a wrong one.
  ASSERT_TRUE(Put("src dir/a+b.txt", "source bytes").ok());
  ASSERT_TRUE(Put("target.txt", "old target").ok());
  auto copied = client_.CopyObject(ctx_, bucket_, "src dir/a+b.txt", bucket_, "target.txt");
  ASSERT_TRUE(copied.ok()) << copied.error().Text();
  const std::map<std::string, std::string> expected = {{"src dir/a+b.txt", "source bytes"},
                                                       {"target.txt", "source bytes"}};
  EXPECT_EQ(AwsDownload(), expected);
}

TEST_F(S3ClientTest, RemoveObjectIsIdempotent) {
  ASSERT_TRUE(Put("gone.txt", "x").ok());
  ASSERT_TRUE(client_.RemoveObject(ctx_, bucket_, "gone.txt").ok());
  EXPECT_TRUE(AwsKeys().empty());
  // S3 answers the deletion of a missing key with success, so a caller may repeat a removal
  // without looking first.
  auto again = client_.RemoveObject(ctx_, bucket_, "gone.txt");
  EXPECT_TRUE(again.ok()) << again.error().Text();
}

TEST_F(S3ClientTest, BulkDeleteOfAListingLargerThanOneRequest) {
  // More keys than one listing page and one DeleteObjects request hold.
  const int count = 1005;
  // Each writer takes every fourth key from its own start, so no key is written twice: the first
  // thread writes 252 keys and the others 251 each, 1005 together.
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = t; i < count; i += 4) {
        // Failures are counted and asserted after the join, because an ASSERT inside a worker
        // would leave just its lambda and let the test go on.
        if (!Put("bulk/" + std::to_string(i), "b").ok())
          ++failures;
      }
    });
  }
  for (auto& w : writers)
    w.join();
  ASSERT_EQ(failures, 0);
  ASSERT_TRUE(Put("keep.txt", "k").ok());
  EXPECT_EQ(List({.prefix = "bulk/"}).size(), static_cast<std::size_t>(count));

  // Declared before the remover, whose callback keeps a reference to it.
  std::vector<DeleteFailure> refused;
  BulkRemover remover(client_, ctx_, bucket_,
                      [&refused](const DeleteFailure& f) { refused.push_back(f); });
  // Keys go to the remover while the listing is still running, so deletions may happen between its
  // pages. The status of Add is the callback's result, and a failed deletion therefore ends the
  // listing with its error.
  auto listed =
      client_.ListObjects(ctx_, bucket_, {.prefix = "bulk/"},
                          [&remover](const ObjectInfo& info) { return remover.Add(info.key); });
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  // Has to follow the last Add and come before the bucket is checked: 1005 keys need at least two
  // requests of up to 1000, and the last keys may still be waiting.
  auto finished = remover.Finish();
  ASSERT_TRUE(finished.ok()) << finished.error().Text();
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(AwsKeys(), std::set<std::string>{"keep.txt"});

  const std::vector<std::string> keys{"keep.txt", "never-was.txt"};
  auto removed = client_.RemoveObjects(ctx_, bucket_, keys);
  ASSERT_TRUE(removed.ok()) << removed.error().Text();
  // The result lists the refused keys; one that did not exist counts as removed, not as refused.
  EXPECT_TRUE(removed->empty());
  EXPECT_TRUE(AwsKeys().empty());
}

TEST_F(S3ClientTest, BucketsExistAndList) {
  auto exists = client_.BucketExists(ctx_, bucket_);
  ASSERT_TRUE(exists.ok()) << exists.error().Text();
  EXPECT_TRUE(*exists);
  auto missing = client_.BucketExists(ctx_, bucket_ + "-missing");
  // A missing bucket is an answer, false, and not an error; errors are left for the cases where
  // the question could not be answered.
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_FALSE(*missing);
  auto buckets = client_.ListBuckets(ctx_);
  ASSERT_TRUE(buckets.ok()) << buckets.error().Text();
  // The store may hold buckets of other tests, so this looks for its own and does not compare the
  // list.
  EXPECT_TRUE(std::any_of(buckets->begin(), buckets->end(),
                          [this](const BucketInfo& b) { return b.name == bucket_; }));
  const testing::CommandResult aws = Aws("s3api head-bucket --bucket " + bucket_);
  EXPECT_EQ(aws.status, 0) << aws.output;
}

TEST_F(S3ClientTest, StoreErrorsCarryTheirCodes) {
  const std::string no_bucket = bucket_ + "-missing";
  auto reader = client_.GetObject(ctx_, bucket_, "missing.txt");
  ASSERT_TRUE(reader.ok()) << "a missing key shows only when read";
  std::string buffer(8, '\0');
  struct Case {
    const char* name;
    std::optional<tools::Error> error;
    std::string_view code;
  };
  // Brings results of different types to one: the error if there is one, otherwise nothing, which
  // the loop below reports as a call that wrongly succeeded.
  auto err = [](const auto& result) {
    return result.ok() ? std::nullopt : std::optional<tools::Error>(result.error());
  };
  auto each = [](const ObjectInfo&) { return tools::Ok(); };
  // The calls run here, in the order of the list, before any of them is checked. The buffer is
  // shared because its contents do not matter.
  const std::vector<Case> cases = {
      {"read missing key", err(reader->ReadAt(buffer, 0)), kNoSuchKey},
      {"stat through reader", err(reader->Stat()), kNoSuchKey},
      {"stat missing key", err(client_.StatObject(ctx_, bucket_, "missing.txt")), kNoSuchKey},
      {"copy missing key", err(client_.CopyObject(ctx_, bucket_, "missing.txt", bucket_, "t")),
       kNoSuchKey},
      {"list missing bucket", err(client_.ListObjects(ctx_, no_bucket, {}, each)), kNoSuchBucket},
      // A HEAD answer has no body to tell a missing bucket from a missing key.
      {"stat in missing bucket", err(client_.StatObject(ctx_, no_bucket, "k")), kNoSuchKey},
      {"read in missing bucket", err(client_.ReadRange(ctx_, no_bucket, "k", 0, buffer)),
       kNoSuchBucket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.error.has_value());
    EXPECT_EQ(S3ErrorCode(*c.error), c.code) << c.error->Text();
    // The code has to be in the text too, so that a logged message names it.
    EXPECT_NE(c.error->Text().find(std::string(c.code)), std::string::npos) << c.error->Text();
  }

  auto again = client_.MakeBucket(ctx_, bucket_);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsBucketExists(again.error())) << again.error().Text();
}

TEST_F(S3ClientTest, FrontRefusesWrongSignaturesOfBothClients) {
  ClientOptions wrong = Options();
  wrong.transport.credentials.secret_key = "not-the-secret";
  auto client = Client::New(wrong);
  // A wrong secret does not show when the client is made; the first request brings the refusal.
  ASSERT_TRUE(client.ok());
  auto listed = client->ListBuckets(ctx_);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(S3ErrorCode(listed.error()), kSignatureDoesNotMatch) << listed.error().Text();
  PatternReader source(10);
  auto put = client->PutObject(ctx_, bucket_, "refused.txt", source, 10);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(S3ErrorCode(put.error()), kSignatureDoesNotMatch) << put.error().Text();

  // The same wrong secret through awscli shows that the front itself checks signatures, so the
  // refusals above are not a quirk of our client.
  const testing::CommandResult aws =
      Aws("s3api list-objects-v2 --bucket " + bucket_, "not-the-secret");
  EXPECT_NE(aws.status, 0);
  EXPECT_NE(aws.output.find("SignatureDoesNotMatch"), std::string::npos) << aws.output;
  // Asked with the right secret again: the refused upload left nothing behind.
  EXPECT_TRUE(AwsKeys().empty());
}

TEST_F(S3ClientTest, CancellationStopsAnUpload) {
  auto [ctx, cancel] = tools::WithCancel(ctx_);
  // Cancels once the upload is under way, then would go on for ever.
  class CancellingReader final : public Reader {
   public:
    explicit CancellingReader(tools::CancelFunc cancel) : cancel_(std::move(cancel)) {}
    tools::Result<std::size_t> Read(std::span<char> buffer) override {
      // The third read cancels but still fills the buffer and reports success, so the upload has
      // to notice the context by itself and gets no error or end from the source.
      if (++reads_ == 3)
        cancel_();
      std::fill(buffer.begin(), buffer.end(), 'c');
      return buffer.size();
    }

   private:
    tools::CancelFunc cancel_;
    int reads_ = 0;
  } source(cancel);
  auto put = client_.PutObject(ctx, bucket_, "cancelled.bin", source, 4LL << 20);
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(tools::IsContextEnded(put.error())) << put.error().Text();
  EXPECT_TRUE(AwsKeys().empty());

  // A request started with a context that has already ended fails in the same way.
  auto ended = client_.ListBuckets(ctx);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(tools::IsContextEnded(ended.error())) << ended.error().Text();
}

// A store that accepts the connection and never answers: only the context ends the wait, by
// its deadline or by a cancellation from another thread.
TEST_F(S3ClientTest, ContextEndsAWaitForASilentStore) {
  tools::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listener.get() >= 0);
  // The port stays zero, so the system picks a free one; getsockname reads it back for the
  // endpoint below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections to a listening socket without an accept call. The client
  // therefore connects and sends its request, and no answer comes.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  ClientOptions options = Options();
  options.transport.endpoint = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  auto silent = Client::New(options);
  ASSERT_TRUE(silent.ok());
  for (const bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancellation");
    auto [ctx, cancel] = by_deadline ? tools::WithTimeout(ctx_, std::chrono::milliseconds(300))
                                     : tools::WithCancel(ctx_);
    // Declared after the context, so it is joined before the context goes away. In the deadline
    // round it returns at once; in the other it cancels after 300 ms, while the main thread is
    // waiting for the store.
    std::jthread canceller([&ctx, cancel = cancel, by_deadline] {
      if (!by_deadline && ctx.WaitFor(std::chrono::milliseconds(300)))
        cancel();
    });
    auto listed = silent->ListBuckets(ctx);
    // If the request came back early, this ends the helper's wait, so the join at the end of the
    // round is not held up.
    cancel();
    ASSERT_FALSE(listed.ok());
    EXPECT_TRUE(tools::IsContextEnded(listed.error())) << listed.error().Text();
    // Both ends count as an ended context, so the text is checked to tell a deadline from a
    // cancellation.
    EXPECT_NE(listed.error().Text().find(by_deadline ? tools::kDeadlineExceeded
                                                     : tools::kContextCanceled),
              std::string::npos)
        << listed.error().Text();
  }
}

TEST_F(S3ClientTest, SequentialRequestsReuseOneConnection) {
  // The fixture's client has already made a request for its bucket, so a new transport is needed
  // to see the first connection being opened.
  Transport transport(Options().transport);
  std::vector<long> opened;
  for (int i = 0; i < 5; ++i) {
    auto response = transport.PerformOk(ctx_, Request{.method = "GET", .bucket = bucket_});
    ASSERT_TRUE(response.ok()) << response.error().Text();
    opened.push_back(response->new_connections);
  }
  EXPECT_EQ(opened, (std::vector<long>{1, 0, 0, 0, 0}));
}

TEST_F(S3ClientTest, SharedClientServesManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
        // Lengths run from 1000 to 1079 and differ for every key, and the pattern starts at the
        // thread's number, so an answer delivered to the wrong thread differs in its bytes.
        const std::string data = Pattern(1000 + t * 10 + i, t);
        if (!Put(key, data).ok()) {
          ++bad;
          continue;
        }
        auto reader = client_.GetObject(ctx_, bucket_, key);
        std::string back(data.size(), '\0');
        auto n = reader.ok() ? reader->ReadAt(back, 0) : tools::Result<std::size_t>(reader.error());
        // A short read leaves zero bytes at the end of the string and so fails the comparison,
        // without a check of the count.
        if (!n.ok() || back != data)
          ++bad;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(bad, 0);
  // Eight threads with ten keys each; a lost write shows here even if its own thread saw no error.
  EXPECT_EQ(List({}).size(), 80u);
}

}  // namespace
}  // namespace file_storage::s3
