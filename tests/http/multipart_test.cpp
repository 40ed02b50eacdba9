/*
 * Checks how a multipart/form-data body becomes form values and files, and how the first part is
 * found in a body already in memory. Bodies are built from Part() strings plus a closing
 * delimiter, fed through a reader that returns pseudo-random pieces, and the files are read back
 * with ReadAll() and compared byte for byte. The limits passed with a call decide whether file
 * content stays in memory or is spooled, which the tests check with Spooled(). Further tests look
 * at what is left behind in the temporary directory and in the shared memory budget.
 */
#include "tools/http/multipart.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <utility>

namespace {

using tools::http::BodyReader;
using tools::http::MultipartLimits;
using tools::http::ReadMultipartForm;

// Hands the body out in pieces of 1 to `max_piece` bytes, so delimiters split across reads.
class PiecewiseBody : public BodyReader {
 public:
  PiecewiseBody(std::string data, std::size_t max_piece)
      : data_(std::move(data)), max_(max_piece) {}
  tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // The smallest of three numbers wins: the room in the caller's buffer, what is left, and a
    // pseudo-random size, which for max_ 3 is 1, 2 or 3. Once the data is used up the middle one
    // is 0, and a result of 0 marks the end of the body. max_ must not be 0, as it is a divisor.
    std::size_t take = std::min({n, data_.size() - pos_, 1 + rng_() % max_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  std::size_t max_;
  std::size_t pos_ = 0;
  std::mt19937 rng_{7};
};

// The line break after the content belongs to the next delimiter, so a part made from "60" yields
// the value 60 without it. Calls can be joined directly, but the caller has to append the closing
// --XyZ-- itself.
std::string Part(std::string_view disposition, std::string_view content) {
  return "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n\r\n" +
         std::string(content) + "\r\n";
}

std::string ReadAll(const tools::http::FormFile& f) {
  auto reader = f.Open();
  EXPECT_TRUE(reader.ok());
  std::string out;
  char buf[1000];
  while (true) {
    // A read error ends the loop just as the end of data does, so it shows up as content shorter
    // than expected.
    auto n = (*reader)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0)
      break;
    out.append(buf, *n);
  }
  return out;
}

constexpr const char* kType = "multipart/form-data; boundary=XyZ";

TEST(MultipartTest, ReadsValuesAndFilesAcrossArbitraryReadBoundaries) {
  // The seven-byte pattern differs from the start of a delimiter in its last byte, Q for Z, so the
  // parser has to give up a near match again and again. As 5000 is 714 * 7 + 2, the content ends
  // in CR LF, right before the CR LF of the true delimiter.
  std::string big(5000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>("\r\n--XyQ"[i % 7]);  // nearly the delimiter
  std::string body = "preamble\r\n" + Part(R"(form-data; name="ttl")", "60") +
                     Part(R"(form-data; name="file"; filename="dir/sub/a.txt")", big) +
                     Part(R"(form-data; name="empty"; filename="e.bin")", "") + "--XyZ--\r\n";
  // Size 1 forces one-byte reads and so cuts the delimiter at each position; 100000 is longer than
  // the body, so one read may return much of it.
  for (std::size_t piece : {1u, 3u, 17u, 100000u}) {
    PiecewiseBody reader(body, piece);
    auto form = ReadMultipartForm(reader, kType, MultipartLimits{.max_memory = 1024});
    ASSERT_TRUE(form.ok()) << form.error().Text();
    EXPECT_EQ(form->values["ttl"], std::vector<std::string>{"60"});
    auto& file = *form->files["file"].at(0);
    EXPECT_EQ(file.Filename(), "a.txt");
    EXPECT_EQ(file.Size(), 5000);
    EXPECT_TRUE(file.Spooled());
    EXPECT_EQ(ReadAll(file), big);
    EXPECT_EQ(ReadAll(file), big) << "a second reader starts at the beginning";
    auto& empty = *form->files["empty"].at(0);
    EXPECT_FALSE(empty.Spooled());
    EXPECT_EQ(ReadAll(empty), "");
  }
}

TEST(MultipartTest, SpoolFilesLeaveNothingBehind) {
  // The process ID keeps test processes that run at the same time out of each other's directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("fs-multipart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string body =
      Part(R"(form-data; name="file"; filename="x")", std::string(4096, 'x')) + "--XyZ--";
  {
    PiecewiseBody reader(body, 512);
    auto form = ReadMultipartForm(reader, kType,
                                  MultipartLimits{.max_memory = 100, .temp_dir = dir.string()});
    ASSERT_TRUE(form.ok());
    EXPECT_TRUE(form->files["file"].at(0)->Spooled());
    // The form still holds the spooled file here, so the spool must have no name in the directory
    // even while it is in use.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  // A body that breaks off while spooling.
  PiecewiseBody broken(body.substr(0, 3000), 512);
  // The first 3000 bytes hold the headers and far more than 100 bytes of content, but no closing
  // delimiter, so the failure comes after the memory allowance has been passed.
  EXPECT_FALSE(
      ReadMultipartForm(broken, kType, MultipartLimits{.max_memory = 100, .temp_dir = dir.string()})
          .ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

// A body the server spooled, read in pieces as PiecewiseBody reads, which says where it stands.
class SpooledPiecewiseBody : public PiecewiseBody {
 public:
  // Puts the whole body in the spool file up front. Reads still come from the base class's copy,
  // which holds the same bytes, so an offset in one is valid in the other.
  SpooledPiecewiseBody(const std::string& data, std::size_t max_piece)
      : PiecewiseBody(data, max_piece) {
    auto spool = tools::http::SpoolFile::Open("");
    EXPECT_TRUE(spool.ok());
    EXPECT_TRUE(spool->Append(data).ok());
    spool_ = std::make_shared<tools::http::SpoolFile>(std::move(*spool));
  }
  // The base class keeps its position private, so the bytes handed out are counted again here.
  // Reads of 10 and 7 bytes leave offset_ at 17, the place in the spool file of the next byte to
  // come.
  tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = PiecewiseBody::Read(buf, n);
    if (got.ok())
      offset_ += *got;
    return got;
  }
  std::optional<SpooledBody> Spooled() const override {
    return SpooledBody{.file = spool_, .offset = offset_};
  }

 private:
  std::shared_ptr<tools::http::SpoolFile> spool_;
  std::uint64_t offset_ = 0;
};

TEST(MultipartTest, FilePartsOfASpooledBodyAreReadInPlace) {
  std::string big(5000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>("\r\n--XyQ"[i % 7]);  // nearly the delimiter
  const std::string body = "preamble\r\n" + Part(R"(form-data; name="file"; filename="a")", big) +
                           Part(R"(form-data; name="ttl")", "60") +
                           Part(R"(form-data; name="file"; filename="b")", "bee") +
                           Part(R"(form-data; name="file"; filename="e")", "") + "--XyZ--\r\n";
  for (std::size_t piece : {1u, 17u, 100000u}) {
    std::optional<tools::Result<tools::http::MultipartForm>> form;
    {
      SpooledPiecewiseBody reader(body, piece);
      // A spool file of its own could not be made there, nor would the parts fit in memory.
      form = ReadMultipartForm(reader, kType,
                               MultipartLimits{.max_memory = 10, .temp_dir = "/nonexistent"});
    }
    ASSERT_TRUE(form->ok()) << (*form).error().Text();
    EXPECT_EQ((*form)->values["ttl"], std::vector<std::string>{"60"});
    const auto& files = (*form)->files["file"];
    ASSERT_EQ(files.size(), 3u);
    EXPECT_TRUE(files[0]->Spooled());
    EXPECT_EQ(files[0]->Size(), 5000);
    EXPECT_EQ(ReadAll(*files[0]), big) << "the content outlives the body's reader";
    EXPECT_EQ(ReadAll(*files[0]), big) << "a second reader starts at the beginning";
    EXPECT_EQ(ReadAll(*files[1]), "bee");
    EXPECT_EQ(ReadAll(*files[2]), "");
  }
}

TEST(MultipartTest, FilePartsShareTheServersMemoryBudgetAndGiveItBack) {
  // 6000 bytes cover the first 4000-byte part and leave 2000, too few for the second.
  tools::http::MemoryBudget budget(6000);
  std::string body = Part(R"(form-data; name="file"; filename="a")", std::string(4000, 'a')) +
                     Part(R"(form-data; name="file"; filename="b")", std::string(4000, 'b')) +
                     "--XyZ--";
  {
    PiecewiseBody reader(body, 700);
    auto form =
        ReadMultipartForm(reader, kType, MultipartLimits{.max_memory = 1 << 20, .budget = &budget});
    ASSERT_TRUE(form.ok()) << form.error().Text();
    auto& files = form->files["file"];
    // Each part fits the per-request allowance, only the first fits what all requests share.
    EXPECT_FALSE(files.at(0)->Spooled());
    EXPECT_TRUE(files.at(1)->Spooled());
    EXPECT_EQ(ReadAll(*files.at(1)), std::string(4000, 'b'));
    // A spooled part may hold no share of the budget, so the count is the first part's 4000 bytes
    // alone.
    EXPECT_EQ(budget.Used(), 4000u);
  }
  EXPECT_EQ(budget.Used(), 0u);
}

// A body whose declared length is past the memory allowance cannot keep its file in memory:
// its file parts go to the spool from their first byte, even one that alone would fit.
TEST(MultipartTest, FilePartsOfABodyLongerThanTheAllowanceSpoolFromTheStart) {
  // The small file comes first, so where it goes is settled before the long note is seen. The note
  // is a value of 3000 bytes and passes a max_memory of 2000 because values have an extra 10 MiB.
  const std::string body = Part(R"(form-data; name="file"; filename="small")", "tiny") +
                           Part(R"(form-data; name="note")", std::string(3000, 'n')) + "--XyZ--";
  struct Case {
    std::optional<std::uint64_t> body_length;
    bool spooled;
  };
  // The declared length decides, not the bytes that arrive: with none, or with 1000, the file
  // stays in memory although the real body is longer than 3000 bytes. Declaring body.size(), which
  // is above 2000, sends it to the spool.
  for (const Case& c : {Case{std::nullopt, false}, Case{body.size(), true}, Case{1000, false}}) {
    PiecewiseBody reader(body, 700);
    auto form = ReadMultipartForm(
        reader, kType, MultipartLimits{.max_memory = 2000, .body_length = c.body_length});
    ASSERT_TRUE(form.ok()) << form.error().Text();
    const auto& file = *form->files["file"].at(0);
    EXPECT_EQ(file.Spooled(), c.spooled) << c.body_length.value_or(0);
    EXPECT_EQ(ReadAll(file), "tiny");
  }
}

TEST(MultipartTest, RejectsMalformedAndOversizedBodies) {
  struct Case {
    std::string content_type, body, error;
  } cases[] = {
      {"application/json", "{}", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {kType, Part(R"(form-data; name="a")", "1"), "multipart: NextPart: EOF"},
      {kType, Part(R"(form-data; name="a")", std::string(2000, 'v')) + "--XyZ--",
       "multipart: message too large"},
  };
  for (const auto& c : cases) {
    // The limit below is -10485760 + 1000, and the 10485760 added for values brings it to 1000.
    // The 2000-byte value breaks that, while the one-byte value fits and fails for its missing
    // closing delimiter.
    PiecewiseBody reader(c.body, 64);
    // Values may use the memory budget plus 10 MiB; a budget below -10 MiB leaves 1000 bytes.
    auto form = ReadMultipartForm(reader, c.content_type,
                                  MultipartLimits{.max_memory = -(10 << 20) + 1000});
    ASSERT_FALSE(form.ok()) << c.body;
    EXPECT_EQ(form.error().Text(), c.error);
  }
}

// The type is lowercased, a backslash escape inside quotes is undone, and filename* is
// percent-decoded and stored under plain filename. A number such as size stays text.
TEST(MultipartTest, ParsesDispositionParametersWithEscapesAndExtendedNames) {
  std::string type;
  auto params = tools::http::ParseHeaderParams(
      R"(Form-Data; name="a\"b"; filename*=UTF-8''%D1%84.txt; size=3)", &type);
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(type, "form-data");
  EXPECT_EQ((*params)["name"], "a\"b");
  EXPECT_EQ((*params)["filename"], "ф.txt");
  EXPECT_EQ((*params)["size"], "3");
}

}  // namespace

namespace {

struct FirstPartCase {
  // Becomes the suffix of the test's name, so it has to be unique and made of letters and digits.
  const char* name;
  std::string body;
  // Empty: the body is malformed.
  std::optional<std::pair<std::string, std::string>> want;  // file name, content
};

class FirstPartTest : public ::testing::TestWithParam<FirstPartCase> {};

TEST_P(FirstPartTest, FindsTheFirstPartInPlace) {
  const FirstPartCase& c = GetParam();
  auto part = tools::http::FirstPart(c.body, "XyZ");
  if (!c.want) {
    EXPECT_FALSE(part.ok());
    return;
  }
  ASSERT_TRUE(part.ok()) << part.error().Text();
  EXPECT_EQ(part->filename, c.want->first);
  EXPECT_EQ(part->content, c.want->second);
  // A view into the body, not a copy.
  EXPECT_GE(part->content.data(), c.body.data());
  // With the check above, this bounds the content's start and end to the memory of c.body, which
  // the test parameter keeps alive.
  EXPECT_LE(part->content.data() + part->content.size(), c.body.data() + c.body.size());
}

// The failing rows stop at different stages: no delimiter, a closing delimiter with no part before
// it, content with no delimiter after it, headers with no blank line, and a header with no colon.
// In PreambleAndCrlfInContent the line --other starts like a delimiter but has another boundary,
// so it stays in the content.
INSTANTIATE_TEST_SUITE_P(
    Bodies, FirstPartTest,
    ::testing::Values(
        FirstPartCase{
            "LastPathElement",
            Part("form-data; name=\"file\"; filename=\"dir/sub/a.txt\"", "abc") + "--XyZ--\r\n",
            std::pair{"a.txt", "abc"}},
        FirstPartCase{"OnlyTheFirstPart",
                      Part("form-data; name=\"file\"; filename=\"1.bin\"", "one") +
                          Part("form-data; name=\"file\"; filename=\"2.bin\"", "two") +
                          "--XyZ--\r\n",
                      std::pair{"1.bin", "one"}},
        FirstPartCase{"PreambleAndCrlfInContent",
                      "preamble\r\n" + Part("attachment; filename=\"x.bin\"", "a\r\n--other\r\nb") +
                          "--XyZ--\r\n",
                      std::pair{"x.bin", "a\r\n--other\r\nb"}},
        FirstPartCase{"NoFileName", Part("form-data; name=\"file\"", "v") + "--XyZ--\r\n",
                      std::pair{"", "v"}},
        FirstPartCase{"NoBoundary", "just bytes", std::nullopt},
        FirstPartCase{"NoParts", "--XyZ--\r\n", std::nullopt},
        FirstPartCase{"Unterminated", "--XyZ\r\nContent-Disposition: form-data\r\n\r\nabc",
                      std::nullopt},
        FirstPartCase{"HeadersNeverEnd", "--XyZ\r\nContent-Disposition: form-data", std::nullopt},
        FirstPartCase{"HeaderWithoutColon", "--XyZ\r\nbroken\r\n\r\nabc\r\n--XyZ--\r\n",
                      std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
