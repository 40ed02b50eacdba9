// Timestamp text forms exchanged with PostgreSQL.
#include <gtest/gtest.h>

#include "tools/db/params.hpp"

namespace tools::db {
namespace {

using namespace std::chrono;

TEST(TimestampTest, FormatsUtcWithMicroseconds) {
  const Timestamp t = sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 6us;
  EXPECT_EQ(FormatTimestamp(t), "2024-01-02 03:04:05.000006+00");
  EXPECT_EQ(Param(t).Text(), "2024-01-02 03:04:05.000006+00");
  // The 999ns are cut off, not rounded: 6.999us is still written as .000006.
  EXPECT_EQ(Param(system_clock::time_point(t) + 999ns).Text(), "2024-01-02 03:04:05.000006+00");
}

// An offset is subtracted to reach UTC: 05:34:05+02:30 and 00:04:05-03 are both 03:04:05. Without
// an offset the text is taken as UTC, and a date alone means midnight.
TEST(TimestampTest, ParsesTheFormsPostgresWrites) {
  const Timestamp base = sys_days{2024y / 1 / 2} + 3h + 4min + 5s;
  struct Case {
    const char* text;
    Timestamp want;
  } cases[] = {
      {"2024-01-02 03:04:05+00", base},
      {"2024-01-02 03:04:05.5+00", base + 500ms},
      {"2024-01-02 03:04:05.123456+00", base + 123456us},
      {"2024-01-02 05:34:05+02:30", base},
      {"2024-01-02 00:04:05-03", base},
      {"2024-01-02 03:04:05", base},
      {"2024-01-02", Timestamp{sys_days{2024y / 1 / 2}}},
  };
  for (const Case& c : cases) {
    auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // Rejected are the empty text, a special value with no point in time, a month 13, a time without
  // seconds and trailing characters.
  for (const char* bad : {"", "infinity", "2024-13-01", "2024-01-02 03:04", "2024-01-02x"}) {
    EXPECT_FALSE(ParseTimestamp(bad).ok()) << bad;
  }
}

TEST(ParamTest, TextForms) {
  EXPECT_EQ(Param(true).Text(), "true");
  EXPECT_EQ(Param(std::int64_t{-5}).Text(), "-5");
  // A missing value is SQL NULL, which is distinct from an empty text.
  EXPECT_TRUE(Param(std::nullopt).IsNull());
  // The quote isn't doubled, since the value travels apart from the statement text.
  EXPECT_EQ(Param("x'y").Text(), "x'y");
}

}  // namespace
}  // namespace tools::db
