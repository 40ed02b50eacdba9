// Version texts, row ids and the fixed SQL texts of the schema migrations.
#include <gtest/gtest.h>

#include "src/migrations/manager.hpp"
#include "src/migrations/migrations.hpp"
#include "src/migrations/version.hpp"

namespace file_storage::migrations {
namespace {

TEST(VersionTest, ParsesLeniently) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"1.20.2", "1.20.2.0"},       {" v1.18.0.0\n", "1.18.0.0"}, {"1.2.3.4.5", "1.2.3.4"},
      {"1.2.3-rc1", "1.2.3.0"},     {"1.2.3.", "1.2.3.0"},        {"release-10.0.7", "10.0.7.0"},
      {"1.0.0.3 extra", "1.0.0.3"},
  };
  for (const Case& c : cases) {
    auto v = ParseVersion(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->ToString(), c.want) << c.text;
  }
  // At least three numeric parts in a row are needed: "1..2.3" has only two after the gap. The
  // last text has three, but its first part is too large even for 64 bits, and it must be refused,
  // not wrapped around. All cases share one message.
  for (const char* bad : {"", "1.2", "v", "1..2.3", "1.2.x", "99999999999999999999.0.0"}) {
    auto v = ParseVersion(bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.error().Text(), "version parse failed");
  }
}

// As text, "1.10.0" would sort before "1.9.0", since '1' comes before '9'.
TEST(VersionTest, ComparesNumbersNotText) {
  EXPECT_LT(*ParseVersion("1.9.0"), *ParseVersion("1.10.0"));
  EXPECT_LT(*ParseVersion("1.0.0.3"), *ParseVersion("1.18.0"));
  // A target written with three parts must equal the step's four-part version, or a run up to
  // 1.18.0 would not line up with step 1.18.0.0.
  EXPECT_EQ(*ParseVersion("1.18.0"), *ParseVersion("1.18.0.0"));
  EXPECT_GT(*ParseVersion("1.20.2"), *ParseVersion("1.18.0.0"));
}

// These ids are stored in the migrations table, where ManagerTest reads the same values back. A
// change to the hash or its input would no longer match the rows of existing databases.
TEST(MigrationIdTest, IsFnv1aOfTypeAndVersion) {
  EXPECT_EQ(MigrationID("versioned", "1.0.0.1"), 3507559312u);
  EXPECT_EQ(MigrationID("baseline", "1.0.0.0"), 138888543u);
  EXPECT_EQ(MigrationID("versioned", "1.18.0.0"), 711627992u);
}

TEST(MigrationsTest, RegisteredInOrderWithTheirDescriptions) {
  auto baseline = BaselineMigrations();
  ASSERT_EQ(baseline.size(), 1u);
  EXPECT_EQ(baseline[0]->GetVersion().ToString(), "1.0.0.0");
  EXPECT_EQ(baseline[0]->Description(), "initial migration");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : VersionedMigrations()) {
    got.emplace_back(m->GetVersion().ToString(), m->Description());
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"1.0.0.1", "Add temporary, time_to_live_ns columns to file_metadata table"},
      {"1.0.0.2", "Add on delete cascade for bucket_name foreign key"},
      {"1.0.0.3",
       "Add file usage counter to keep file when one of many references to file deleted and "
       "avoid storing duplicates"},
      {"1.18.0.0", "add service_metadata table"},
      {"1.20.2.0",
       "add bucket_file_count table kept by triggers to choose a bucket without counting its "
       "files"},
  };
  // Comparing the whole list also fixes the count and the ascending order, which ManagerTest
  // relies on when it takes the first steps as an older build.
  EXPECT_EQ(got, want);
}

TEST(MigrationsTest, SqlTextsAreExact) {
  EXPECT_EQ(Version_1_0_0_2()->ForwardSQL(),
            "alter table file_metadata\n    drop constraint fk_bucket_name;\n\nalter table "
            "file_metadata\n    add constraint fk_bucket_name foreign key (bucket_name)\n        "
            "references bucket_metadata\n        on delete cascade;\n");
  // Differs from the forward text only in the delete rule, "set null" for "cascade". Both drop the
  // constraint first, because its name is reused.
  EXPECT_EQ(Version_1_0_0_2()->BackwardSQL(),
            "alter table file_metadata\n    drop constraint fk_bucket_name;\n\nalter table "
            "file_metadata\n    add constraint fk_bucket_name foreign key (bucket_name)\n        "
            "references bucket_metadata\n        on delete set null;\n");
  EXPECT_EQ(Version_1_0_0_1()->BackwardSQL(),
            "alter table file_metadata drop column is_temporary;\nalter table file_metadata drop "
            "column time_to_live_ns;\n");
  EXPECT_EQ(Version_1_18_0()->ForwardSQL(),
            "create table if not exists service_metadata\n(\n    type      text primary key\n);");
  const std::string baseline = Version_1_0_0_0()->ForwardSQL();
  EXPECT_TRUE(
      baseline.starts_with("create table if not exists bucket_metadata\n(\n    name     "
                           "       text primary key,\n"));
  // The long baseline text is checked at its start, its end and this joint, where the index must
  // follow the tables and precede the view.
  EXPECT_NE(baseline.find(");\n\ncreate index if not exists fk_file_metadata_bucket_name\n    on "
                          "file_metadata (bucket_name);\n\ncreate or replace view"),
            std::string::npos);
  EXPECT_TRUE(baseline.ends_with("group by b.name, b.create_date;\n"));
}

}  // namespace
}  // namespace file_storage::migrations
