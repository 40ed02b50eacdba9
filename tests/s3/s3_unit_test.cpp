// The S3 client's pieces that need no store: key encoding, XML answers, error codes in chains,
// option checks and the empty client.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/s3/client.hpp"
#include "src/s3/new_client.hpp"
#include "src/s3/object_reader.hpp"
#include "src/s3/uri.hpp"
#include "src/s3/xml.hpp"

namespace file_storage::s3 {
namespace {

// Covers the parts of the S3 client that work out an answer without a store. Two table-driven
// suites feed path encoding and client construction with named cases, while the plain tests pass
// in literal queries or XML and compare what comes back. The error test follows a store's answer
// from XML to an error value, through two wraps, to the predicates that read its code. The last
// tests cover a default-built client and the factory that hands out an empty client when the
// settings are off or refused.
struct EncodeCase {
  const char* name;
  std::string key;
  std::string path;
};

class ObjectPathTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(ObjectPathTest, EncodesEveryByteOutsideTheUnreservedSet) {
  EXPECT_EQ(ObjectPath("bucket", GetParam().key), GetParam().path);
  // The round trip shows that encoding loses nothing: "100%25" becomes "100%2525", and one
  // decoding pass must give back "100%25", not "100%".
  EXPECT_EQ(UriDecode(GetParam().path), "/bucket/" + GetParam().key);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores. Keys are encoded byte by byte, so the two bytes c3 bc become %C3%BC.
INSTANTIATE_TEST_SUITE_P(
    Keys, ObjectPathTest,
    ::testing::Values(EncodeCase{"plain", "a.txt", "/bucket/a.txt"},
                      EncodeCase{"space", "a b.txt", "/bucket/a%20b.txt"},
                      EncodeCase{"plus", "a+b", "/bucket/a%2Bb"},
                      EncodeCase{"equals", "a=b", "/bucket/a%3Db"},
                      EncodeCase{"percent", "100%25", "/bucket/100%2525"},
                      EncodeCase{"utf8", "\xc3\xbc-\xd0\xba", "/bucket/%C3%BC-%D0%BA"},
                      EncodeCase{"dots", "..a..b.", "/bucket/..a..b."},
                      EncodeCase{"slashes_kept", "d/e/f", "/bucket/d/e/f"},
                      EncodeCase{"unreserved", "-_.~", "/bucket/-_.~"},
                      EncodeCase{"reserved", "?#&;,", "/bucket/%3F%23%26%3B%2C"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CanonicalQueryTest, EncodesBothSidesAndSortsByName) {
  // A parameter without a value still gets its "=", and a slash in a value becomes %2F, although a
  // slash in an object path is kept.
  EXPECT_EQ(CanonicalQuery({{"prefix", "a b/c"}, {"list-type", "2"}, {"delete", ""}}),
            "delete=&list-type=2&prefix=a%20b%2Fc");
}

TEST(XmlTest, ListingDecodesUrlEncodedKeysOnlyWhenTheStoreSaysSo) {
  const char* encoded = R"(<?xml version="1.0"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>
  <NextContinuationToken>tok+en</NextContinuationToken>
  <Contents><Key>a+b%2Bc%25</Key><Size>12</Size><ETag>"abc"</ETag>
    <LastModified>2024-01-02T03:04:05.000Z</LastModified></Contents>
  <CommonPrefixes><Prefix>d+e/</Prefix></CommonPrefixes>
</ListBucketResult>)";
  auto page = xml::ParseListObjectsV2(encoded);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  ASSERT_EQ(page->objects.size(), 1u);
  // A plus means a space here, but the plus that comes out of %2B must stay: "a+b%2Bc%25" gives "a
  // b+c%". Decoding %2B before replacing pluses would give "a b c%".
  EXPECT_EQ(page->objects[0].key, "a b+c%");
  EXPECT_EQ(page->objects[0].size, 12);
  // The quotes around the ETag belong to the answer's notation and are stripped.
  EXPECT_EQ(page->objects[0].etag, "abc");
  // The number is 2024-01-02 03:04:05 in UTC; reading the date as local time would fail on
  // machines in other zones.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(page->objects[0].last_modified), 1704164645);
  EXPECT_EQ(page->common_prefixes, std::vector<std::string>{"d e/"});
  EXPECT_TRUE(page->truncated);
  // The token is exempt from the decoding even though EncodingType is url: it must go back to the
  // store unchanged to fetch the next page.
  EXPECT_EQ(page->next_token, "tok+en");

  // A store that ignores encoding-type sends keys as they are; decoding them would corrupt "%".
  auto plain = xml::ParseListObjectsV2(
      "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>a+b%2B</Key></Contents>"
      "</ListBucketResult>");
  // This entry has only a key, so a missing size, ETag or date must not fail the parse.
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->objects.at(0).key, "a+b%2B");
}

TEST(XmlTest, TruncatedListingWithoutTokenIsAnError) {
  // Without a token the caller cannot ask for the rest, and accepting the page would pass off a
  // partial listing as usable.
  EXPECT_FALSE(xml::ParseListObjectsV2(
                   "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>")
                   .ok());
}

TEST(XmlTest, DeleteBodyEscapesKeys) {
  const std::vector<std::string> keys{"a&b", "<c>"};
  const std::string body = xml::DeleteObjectsBody(keys);
  // Quiet mode makes the store report only the keys it failed to delete.
  EXPECT_NE(body.find("<Quiet>true</Quiet>"), std::string::npos);
  EXPECT_NE(body.find("<Key>a&amp;b</Key>"), std::string::npos) << body;
  EXPECT_NE(body.find("<Key>&lt;c&gt;</Key>"), std::string::npos) << body;
}

TEST(ErrorTest, StoreCodeStaysReadableThroughWraps) {
  auto detail = xml::ParseError(
      "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message>"
      "<RequestId>r1</RequestId></Error>");
  ASSERT_TRUE(detail.has_value());
  // Each wrap puts its text in front; the code must still be found beneath both.
  const tools::Error err =
      tools::Wrap(tools::Wrap(MakeS3Error(*detail), "s3 Client StatObject failed"), "outer failed");
  EXPECT_EQ(
      err.Text(),
      "outer failed: s3 Client StatObject failed: NoSuchKey: The specified key does not exist.");
  EXPECT_TRUE(IsNoSuchKey(err));
  EXPECT_FALSE(IsNoSuchBucket(err));
  EXPECT_EQ(S3ErrorCode(err), "NoSuchKey");
  EXPECT_EQ(S3ErrorCode(tools::Error("plain")), "");
  // Other XML and text that is not XML both give no value, so a caller can tell a store's error
  // from any other body.
  EXPECT_FALSE(xml::ParseError("<ListBucketResult/>").has_value());
  EXPECT_FALSE(xml::ParseError("not xml").has_value());
}

struct OptionsCase {
  const char* name;
  std::string endpoint;
  std::int64_t part_size;
  bool valid;
};

class ClientOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(ClientOptionsTest, RefusesWhatCannotWork) {
  // Only the two fields under test are set; the valid rows show that the remaining defaults are
  // acceptable.
  ClientOptions options;
  options.transport.endpoint = GetParam().endpoint;
  options.part_size = GetParam().part_size;
  auto client = Client::New(options);
  EXPECT_EQ(client.ok(), GetParam().valid) << (client.ok() ? "" : client.error().Text());
}

// An endpoint is a host with an optional port, without scheme or path. The part size limit is
// inclusive: kMinPartSize passes and one byte less is refused.
INSTANTIATE_TEST_SUITE_P(
    Options, ClientOptionsTest,
    ::testing::Values(OptionsCase{"host_port", "127.0.0.1:9000", kMinPartSize, true},
                      OptionsCase{"host", "s3.example.com", kMinPartSize, true},
                      OptionsCase{"ipv6", "[::1]:9000", kMinPartSize, true},
                      OptionsCase{"empty", "", kMinPartSize, false},
                      OptionsCase{"scheme", "http://127.0.0.1:9000", kMinPartSize, false},
                      OptionsCase{"path", "127.0.0.1:9000/bucket", kMinPartSize, false},
                      OptionsCase{"bad_port", "127.0.0.1:port", kMinPartSize, false},
                      OptionsCase{"small_parts", "127.0.0.1:9000", kMinPartSize - 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Reports the end of input at once, which agrees with the size 0 given to PutObject.
class NullReader final : public Reader {
 public:
  tools::Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
};

// Drops the value type so that results of different types fit one table; nullopt stands for
// success.
template <class R>
std::optional<tools::Error> ErrorOf(const R& result) {
  return result.ok() ? std::nullopt : std::optional<tools::Error>(result.error());
}

TEST(EmptyClientTest, EveryCallFailsWithTheSameClearError) {
  const Client client;
  ASSERT_TRUE(client.Empty());
  const tools::Context ctx;
  NullReader reader;
  const std::vector<std::string> keys{"k"};
  auto each = [](const ObjectInfo&) { return tools::Ok(); };
  // The calls run while this table is being built; the loop below only looks at the stored errors.
  const std::vector<std::pair<std::string, std::optional<tools::Error>>> calls = {
      {"PutObject", ErrorOf(client.PutObject(ctx, "b", "k", reader, 0))},
      {"GetObject", ErrorOf(client.GetObject(ctx, "b", "k"))},
      {"StatObject", ErrorOf(client.StatObject(ctx, "b", "k"))},
      {"CopyObject", ErrorOf(client.CopyObject(ctx, "b", "k", "b", "l"))},
      {"RemoveObject", ErrorOf(client.RemoveObject(ctx, "b", "k"))},
      {"ListObjects", ErrorOf(client.ListObjects(ctx, "b", {}, each))},
      {"RemoveObjects", ErrorOf(client.RemoveObjects(ctx, "b", keys))},
      {"MakeBucket", ErrorOf(client.MakeBucket(ctx, "b"))},
      {"BucketExists", ErrorOf(client.BucketExists(ctx, "b"))},
      {"ListBuckets", ErrorOf(client.ListBuckets(ctx))},
  };
  for (const auto& [name, err] : calls) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(err.has_value());
    // The label is also the expected method name in the message, so the two must be spelled alike.
    EXPECT_EQ(err->Text(), "s3 Client " + name + " failed: " + std::string(kEmptyClientError));
  }
}

TEST(NewS3ClientTest, EmptyWhenOffOrRefused) {
  config::S3Settings settings;
  settings.endpoint = "127.0.0.1:9000";
  // A usable endpoint is not enough: the client stays empty until enabled is set.
  EXPECT_TRUE(NewS3Client(settings).Empty());
  settings.enabled = true;
  EXPECT_FALSE(NewS3Client(settings).Empty());
  // The scheme makes the endpoint invalid, and the factory answers with an empty client instead of
  // an error.
  settings.endpoint = "https://127.0.0.1:9000";
  EXPECT_TRUE(NewS3Client(settings).Empty());
}

}  // namespace
}  // namespace file_storage::s3
