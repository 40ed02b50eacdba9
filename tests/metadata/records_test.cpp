// The record constructors and the failed-statement log line.
#include <gtest/gtest.h>

#include <regex>

#include "src/repository/db/statement_logger.hpp"
#include "src/repository/metadata.hpp"

namespace file_storage::repository {
namespace {

// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
// The whole text has to match, so a name with an extension is cut to its first 36 characters
// before the check.
const std::regex kUUIDv4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(RecordsTest, NameTakesTheUploadersExtension) {
  struct Case {
    const char* file_name;
    bool is_directory;
    const char* want_name;
  } cases[] = {
      {"photo.jpg", false, "n.jpg"}, {"archive.tar.gz", false, "n.gz"}, {"README", false, "n"},
      {"dir.d/file", false, "n"},    {".hidden", false, "n.hidden"},    {"a/b.c", false, "n.c"},
      {"trailing.", false, "n."},    {"archive.zip", true, "n"},
  };
  // The extension runs from the last dot of the last path element: archive.tar.gz gives n.gz,
  // while the dot in dir.d/file lies before the slash and gives nothing. A trailing dot is kept,
  // and a directory gets no extension even when its name has one.
  for (const Case& c : cases) {
    const FileMetadata m = NewFileMetadata(c.file_name, "bucket", "n", c.is_directory, true, 42);
    EXPECT_EQ(m.Name, c.want_name) << c.file_name;
    EXPECT_EQ(m.RelativePath, std::string("bucket/") + c.want_name) << c.file_name;
    EXPECT_EQ(m.OriginalName, c.file_name);
  }
}

TEST(RecordsTest, NewFileMetadataFillsEveryField) {
  const auto before = std::chrono::system_clock::now();
  const FileMetadata m = NewFileMetadata("x.txt", "b", "name", false, true, 1000);
  EXPECT_EQ(m.BucketName, "b");
  EXPECT_FALSE(m.IsDirectory);
  EXPECT_TRUE(m.Temporary);
  EXPECT_EQ(m.TimeToLiveNs, 1000);
  EXPECT_EQ(m.NumUsages, 0);
  // The microsecond of slack lets CreateDate be cut to whole microseconds, which can put it just
  // before the finer clock reading taken above.
  EXPECT_GE(m.CreateDate + std::chrono::microseconds(1), before);
  EXPECT_LE(m.CreateDate, std::chrono::system_clock::now());
  // An empty bucket or name piece is dropped by the path join.
  EXPECT_EQ(NewFileMetadata("x", "", "name", false, false, 0).RelativePath, "name");
}

TEST(RecordsTest, FreshNamesAreRandomVersion4UUIDs) {
  const FileMetadata a = NewFileMetadataWithUUIDName("doc.pdf", "b", false, false, 0);
  const FileMetadata b = NewFileMetadataWithUUIDName("doc.pdf", "b", false, false, 0);
  ASSERT_TRUE(a.Name.ends_with(".pdf"));
  EXPECT_TRUE(std::regex_match(a.Name.substr(0, 36), kUUIDv4)) << a.Name;
  EXPECT_NE(a.Name, b.Name);
  // A UUID is 32 hex digits and 4 hyphens, so a size of 36 means that .zip was not appended for
  // the directory.
  EXPECT_EQ(NewFileMetadataWithUUIDName("doc.zip", "b", true, false, 0).Name.size(), 36u);

  const BucketMetadata system = NewSystemBucketMeta();
  EXPECT_TRUE(std::regex_match(system.Name, kUUIDv4)) << system.Name;
  EXPECT_FALSE(system.CreatedByUser);
  const BucketMetadata named = NewBucketMeta("static", true);
  EXPECT_EQ(named.Name, "static");
  EXPECT_TRUE(named.CreatedByUser);
}

TEST(StatementLogTest, FailedStatementLineCarriesCallerErrorTimeRowsAndSQL) {
  const tools::db::Params params = {"it's", std::int64_t{7}, std::nullopt};
  // A placeholder number is read whole, so $10 is not $1 followed by 0. Numbers beyond the three
  // parameters stay as written, the integer is quoted like text, and a quote inside a value is
  // doubled.
  EXPECT_EQ(db::ExplainSQL("SELECT $1, $2, $3, $4, $10, '$'", params),
            "SELECT 'it''s', '7', NULL, $4, $10, '$'");

  const tools::Error error("boom");
  const tools::Context ctx;
  const tools::db::StatementTrace trace{ctx,
                                        std::source_location::current(),
                                        "DELETE FROM t WHERE a = $1",
                                        params,
                                        &error,
                                        std::chrono::microseconds(1500),
                                        0};
  // Taken from the trace's own location, so the expected text stays right when lines in this file
  // move.
  const std::string where =
      std::string(trace.where.file_name()) + ":" + std::to_string(trace.where.line());
  EXPECT_EQ(db::FailedStatementLine(trace),
            "\33[31;1m" + where +
                " \33[35;1mboom\n\33[0m\33[33m[1.500ms] \33[34;1m[rows:0]\33[0m DELETE FROM t "
                "WHERE a = 'it''s'");
}

}  // namespace
}  // namespace file_storage::repository
