/*
 * Checks how content is turned into an HTTP response, from reading the request's headers to the
 * bytes sent. Range and date parsing are tested first as plain functions, then whole responses are
 * produced by passing a built request and some content to ServeContent with a recording writer. A
 * fixed 20-byte body and a fixed modification time let expected lengths, offsets and dates be
 * worked out by hand. Content comes either from memory or from a file descriptor, and the
 * conditional headers are covered by a table.
 */
#include "tools/http/file_response.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/downloads/recording_writer.hpp"

namespace {

using namespace std::chrono_literals;
using tools::http::ByteRange;
using tools::http::Content;
using tools::http::FileContent;
using tools::http::FormatHTTPDate;
using tools::http::MemoryContent;
using tools::http::ParseHTTPDate;
using tools::http::ParseRange;
using tools::http::RangeError;
using tools::http::Request;
using Clock = std::chrono::system_clock;

// Each character marks its offset: 9 is at offset 9, a at 10 and j at 19.
const std::string kDigits = "0123456789abcdefghij";  // 20 bytes
const Clock::time_point kModTime = Clock::time_point(1700000000s);

// A ByteRange here is a start and a length, not a start and an end: bytes=5- on 10 bytes gives {5,
// 5}, offsets 5 to 9.
struct RangeCase {
  std::string header;
  std::uint64_t size;
  std::vector<ByteRange> ranges;
  std::optional<RangeError> error;
};

class ParseRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(ParseRangeTest, GivesRangesOrError) {
  const RangeCase& c = GetParam();
  auto parsed = ParseRange(c.header, c.size);
  // Both fields are compared in each case, so an error must also leave the list of ranges empty.
  EXPECT_EQ(parsed.ranges, c.ranges) << c.header;
  EXPECT_EQ(parsed.error, c.error) << c.header;
}

// Ends past the size are cut: 3-100 of 10 bytes gives {3, 7}, and -20 gives all 10. A range
// starting at or past the end is dropped if another one fits, as in 0-1,20-30; if none fits, the
// result is kNoOverlap. A malformed piece spoils the whole header, even after a good range, as in
// 0-1,x. Empty pieces between commas are skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRangeTest,
    testing::Values(RangeCase{"", 10, {}, std::nullopt},
                    RangeCase{"bytes=0-9", 10, {{0, 10}}, std::nullopt},
                    RangeCase{"bytes=0-0", 10, {{0, 1}}, std::nullopt},
                    RangeCase{"bytes=5-", 10, {{5, 5}}, std::nullopt},
                    RangeCase{"bytes=-3", 10, {{7, 3}}, std::nullopt},
                    RangeCase{"bytes=-20", 10, {{0, 10}}, std::nullopt},
                    RangeCase{"bytes=3-100", 10, {{3, 7}}, std::nullopt},
                    RangeCase{"bytes= 0-1 , 4-5", 10, {{0, 2}, {4, 2}}, std::nullopt},
                    RangeCase{"bytes=,0-1,", 10, {{0, 2}}, std::nullopt},
                    RangeCase{"bytes=0-1,20-30", 10, {{0, 2}}, std::nullopt},
                    RangeCase{"bytes=10-", 10, {}, RangeError::kNoOverlap},
                    RangeCase{"bytes=10-20", 10, {}, RangeError::kNoOverlap},
                    RangeCase{"bytes=-0", 10, {}, RangeError::kNoOverlap},
                    RangeCase{"bytes=0-", 0, {}, RangeError::kNoOverlap},
                    RangeCase{"bytes=-5", 0, {}, RangeError::kNoOverlap},
                    RangeCase{"bytes=5-3", 10, {}, RangeError::kInvalid},
                    RangeCase{"bytes=a-3", 10, {}, RangeError::kInvalid},
                    RangeCase{"bytes=3", 10, {}, RangeError::kInvalid},
                    RangeCase{"bytes=1-2-3", 10, {}, RangeError::kInvalid},
                    RangeCase{"bytes=-", 10, {}, RangeError::kInvalid},
                    RangeCase{"bytes=0-1,x", 10, {}, RangeError::kInvalid},
                    RangeCase{"items=0-1", 10, {}, RangeError::kInvalid}));

TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHTTPDate(Clock::time_point(784111777s)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // A leap day, the second before the epoch, past 32-bit seconds.
  EXPECT_EQ(FormatHTTPDate(Clock::time_point(951782400s)), "Tue, 29 Feb 2000 00:00:00 GMT");
  // One second before the epoch must fall on the previous day at 23:59:59, so the split into days
  // and seconds has to round down, not towards zero.
  EXPECT_EQ(FormatHTTPDate(Clock::time_point(-1s)), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(FormatHTTPDate(Clock::time_point(2147483648s)), "Tue, 19 Jan 2038 03:14:08 GMT");
  // The same instant in the three forms HTTP allows; the second has a two-digit year, and 94 must
  // be read as 1994.
  for (std::string text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPDate(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, Clock::time_point(784111777s)) << text;
  }
  EXPECT_FALSE(ParseHTTPDate("yesterday").has_value());
  // A valid date followed by more text is refused: the whole string has to match.
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing").has_value());
}

// A temporary file holding `data`, removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::string& data) {
    // mkstemp replaces the X characters in place, so the path must be a writable array and is
    // copied into path_ only afterwards.
    char path[] = "/tmp/file_response_testXXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    // Writing leaves the descriptor's position at the end of the file, so content served from it
    // must be read from explicit offsets.
    EXPECT_EQ(::write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // The descriptor belongs to this object and fd() only lends it, so a TempFile must outlive the
  // FileContent made from it.
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

Request MakeRequest(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  tools::http::Headers h;
  for (auto& [k, v] : headers)
    h.Add(k, v);
  // The target is fixed because the tests hand the file name to ServeContent separately.
  auto r = Request::Make(std::move(method), "/x", std::move(h));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

downloads_test::RecordingWriter Serve(const Request& r, std::string_view name,
                                      const Content& content,
                                      Clock::time_point modtime = kModTime) {
  downloads_test::RecordingWriter w;
  tools::http::ServeContent(w, r, name, modtime, content);
  return w;
}

TEST(ServeContent, WholeFileIsSentFromTheDescriptorWithItsHeaders) {
  TempFile file(kDigits);
  FileContent content(file.fd(), kDigits.size());
  auto w = Serve(MakeRequest("GET", {}), "/b/a.png", content);
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.body(), kDigits);
  EXPECT_GE(w.send_file_calls(), 1);
  EXPECT_EQ(w.headers().Get("Content-Type"), "image/png");
  EXPECT_EQ(w.headers().Get("Content-Length"), "20");
  EXPECT_EQ(w.headers().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.headers().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST(ServeContent, HeadSendsHeadersWithoutBody) {
  MemoryContent content(kDigits);
  // The range is applied to HEAD as to GET: offsets 0 to 4 give status 206 and a length of 5, but
  // no bytes.
  auto w = Serve(MakeRequest("HEAD", {{"Range", "bytes=0-4"}}), "a.txt", content);
  EXPECT_EQ(w.StatusCode(), 206);
  EXPECT_EQ(w.headers().Get("Content-Length"), "5");
  EXPECT_TRUE(w.body().empty());
}

TEST(ServeContent, SingleRangeIsPartialContent) {
  TempFile file(kDigits);
  FileContent content(file.fd(), kDigits.size());
  auto w = Serve(MakeRequest("GET", {{"Range", "bytes=0-9"}}), "a.txt", content);
  EXPECT_EQ(w.StatusCode(), 206);
  EXPECT_EQ(w.body(), "0123456789");
  // Content-Range names the first and last offset, both included, and then the full size, so 0-9
  // goes with a length of 10.
  EXPECT_EQ(w.headers().Get("Content-Range"), "bytes 0-9/20");
  EXPECT_EQ(w.headers().Get("Content-Length"), "10");
}

TEST(ServeContent, SeveralRangesAreMultipartByteranges) {
  MemoryContent content(kDigits);
  auto w = Serve(MakeRequest("GET", {{"Range", "bytes=0-1,-3"}}), "a.txt", content);
  ASSERT_EQ(w.StatusCode(), 206);
  std::string ctype = w.headers().Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ctype.substr(0, prefix.size()), prefix);
  // The boundary is taken from the response, since the test cannot know it beforehand. -3 means
  // the last three bytes, offsets 17 to 19, which are hij. Each part has its own Content-Range, so
  // the response itself must not carry one.
  std::string b = ctype.substr(prefix.size());
  std::string expected = "--" + b +
                         "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; "
                         "charset=utf-8\r\n\r\n01\r\n--" +
                         b +
                         "\r\nContent-Range: bytes 17-19/20\r\nContent-Type: text/plain; "
                         "charset=utf-8\r\n\r\nhij\r\n--" +
                         b + "--\r\n";
  EXPECT_EQ(w.body(), expected);
  EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(expected.size()));
  EXPECT_FALSE(w.headers().Has("Content-Range"));
}

TEST(ServeContent, UnsatisfiableRangeIs416WithTheSize) {
  MemoryContent content(kDigits);
  // The last offset is 19, so a range from 20 is well formed but holds nothing, and the reply
  // states the size. A malformed range gets the same status without Content-Range.
  auto w = Serve(MakeRequest("GET", {{"Range", "bytes=20-"}}), "a.txt", content);
  EXPECT_EQ(w.StatusCode(), 416);
  EXPECT_EQ(w.headers().Get("Content-Range"), "bytes */20");
  auto bad = Serve(MakeRequest("GET", {{"Range", "bytes=x"}}), "a.txt", content);
  EXPECT_EQ(bad.StatusCode(), 416);
  EXPECT_FALSE(bad.headers().Has("Content-Range"));
}

TEST(ServeContent, RangesLargerThanTheWholeGiveTheWholeOnce) {
  MemoryContent content(kDigits);
  // Two ranges of 20 bytes ask for 40 of a 20-byte body, so the ranges are ignored and the body is
  // sent once with status 200.
  auto w = Serve(MakeRequest("GET", {{"Range", "bytes=0-19,0-19"}}), "a.txt", content);
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.body(), kDigits);
}

struct ConditionalCase {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;
};

class ConditionalTest : public testing::TestWithParam<ConditionalCase> {};

TEST_P(ConditionalTest, AnswersByThePreconditions) {
  const auto& c = GetParam();
  MemoryContent content(kDigits);
  auto w = Serve(MakeRequest(c.method, c.headers), "a.txt", content);
  EXPECT_EQ(w.StatusCode(), c.status);
  EXPECT_EQ(w.body(), c.body);
  // A 304 has no body, so headers describing one must be gone as well.
  if (c.status == 304) {
    EXPECT_FALSE(w.headers().Has("Content-Type"));
    EXPECT_FALSE(w.headers().Has("Content-Length"));
  }
}

// The first is kModTime written as an HTTP date; the other two lie one second to either side, the
// smallest step such a date can show.
const std::string kAtModTime = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string kAfter = "Tue, 14 Nov 2023 22:13:21 GMT";

// No entity tag is set on these responses, so "v1" cannot match. If-None-Match outranks
// If-Modified-Since, and If-Match outranks If-Unmodified-Since, even when the date alone would
// decide otherwise. A matching If-None-Match gives 304 to a GET but 412 to a POST. A failed
// If-Range is no error: the range is dropped and the whole body is sent.
INSTANTIATE_TEST_SUITE_P(
    Table, ConditionalTest,
    testing::Values(
        ConditionalCase{
            "ModifiedSinceSameSecond", "GET", {{"If-Modified-Since", kAtModTime}}, 304, ""},
        ConditionalCase{"ModifiedSinceLater", "GET", {{"If-Modified-Since", kAfter}}, 304, ""},
        ConditionalCase{
            "ModifiedSinceEarlier", "GET", {{"If-Modified-Since", kBefore}}, 200, kDigits},
        ConditionalCase{
            "ModifiedSinceUnparsable", "GET", {{"If-Modified-Since", "soon"}}, 200, kDigits},
        ConditionalCase{
            "ModifiedSinceOnPost", "POST", {{"If-Modified-Since", kAfter}}, 200, kDigits},
        ConditionalCase{
            "UnmodifiedSinceEarlier", "GET", {{"If-Unmodified-Since", kBefore}}, 412, ""},
        ConditionalCase{"UnmodifiedSinceSameSecond",
                        "GET",
                        {{"If-Unmodified-Since", kAtModTime}},
                        200,
                        kDigits},
        ConditionalCase{"NoneMatchAny", "GET", {{"If-None-Match", "*"}}, 304, ""},
        ConditionalCase{"NoneMatchAnyOnPost", "POST", {{"If-None-Match", "*"}}, 412, ""},
        ConditionalCase{"NoneMatchOtherTagWinsOverDate",
                        "GET",
                        {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kAfter}},
                        200,
                        kDigits},
        ConditionalCase{"MatchOtherTag", "GET", {{"If-Match", "\"v1\""}}, 412, ""},
        ConditionalCase{"MatchAnyBeatsUnmodifiedSince",
                        "GET",
                        {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}},
                        200,
                        kDigits},
        ConditionalCase{"IfRangeSameDate",
                        "GET",
                        {{"Range", "bytes=0-2"}, {"If-Range", kAtModTime}},
                        206,
                        "012"},
        ConditionalCase{"IfRangeOtherDate",
                        "GET",
                        {{"Range", "bytes=0-2"}, {"If-Range", kBefore}},
                        200,
                        kDigits},
        ConditionalCase{
            "IfRangeTag", "GET", {{"Range", "bytes=0-2"}, {"If-Range", "\"v1\""}}, 200, kDigits}),
    [](const auto& info) { return info.param.name; });

TEST(ServeContent, UnknownModificationTimeSkipsDatesAndLastModified) {
  MemoryContent content(kDigits);
  // A default time_point, the clock's epoch, stands for an unknown time. Taken as a real date it
  // would lie before kAfter and bring a 304.
  auto w = Serve(MakeRequest("GET", {{"If-Modified-Since", kAfter}}), "a.txt", content,
                 Clock::time_point{});
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_FALSE(w.headers().Has("Last-Modified"));
}

TEST(ServeContent, KeepsTheHandlersContentTypeEvenWhenEmpty) {
  MemoryContent content("\x89PNG\r\n\x1A\nrest");
  downloads_test::RecordingWriter w;
  // The header being present is what counts, not its value: neither the .png name nor the
  // signature in the content may fill it in.
  w.Header().Set("Content-Type", "");
  tools::http::ServeContent(w, MakeRequest("GET", {}), "a.png", kModTime, content);
  EXPECT_TRUE(w.headers().Has("Content-Type"));
  EXPECT_EQ(w.headers().Get("Content-Type"), "");
}

TEST(ServeContent, SniffsWhenTheNameTellsNothing) {
  // The first name has no extension and the second an unknown one, so the type must come from the
  // bytes: the zip signature in one case, plain readable text in the other.
  std::string zip = std::string("PK\x03\x04", 4) + std::string(600, '\0');
  MemoryContent archive(zip);
  EXPECT_EQ(Serve(MakeRequest("GET", {}), "reports", archive).headers().Get("Content-Type"),
            "application/zip");
  MemoryContent text("plain words");
  EXPECT_EQ(Serve(MakeRequest("GET", {}), "notes.unknownext", text).headers().Get("Content-Type"),
            "text/plain; charset=utf-8");
}

}  // namespace
