/*
 * Checks the exact JSON text and database values that small value types produce, and what they
 * accept when read back. JSON goes through nlohmann::json or MarshalJSON and UnmarshalJSON;
 * database values go through Value and Scan over the DbValue variant. Reading changes an existing
 * object in place, so some tests reuse one object across calls to show what a refused or ignored
 * input leaves in it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/types/authentication_info.hpp"
#include "tools/types/label_language.hpp"
#include "tools/types/raw_json.hpp"
#include "tools/types/user_access_info.hpp"
#include "tools/types/utc_time.hpp"

namespace tools::types {
namespace {

using namespace std::chrono;

TEST(AuthenticationInfoTest, Base64OfCompactJsonInMemberOrder) {
  // 38 bytes are twelve groups of three and two left over, so the text has 52 characters and ends
  // in a single '='.
  AuthenticationInfo info{5, "u", false};
  // base64 of the 38 bytes {"id":5,"username":"u","shared":false}
  EXPECT_EQ(info.ToBase64(), "eyJpZCI6NSwidXNlcm5hbWUiOiJ1Iiwic2hhcmVkIjpmYWxzZX0=");
}

TEST(AuthenticationInfoTest, JsonRoundTrip) {
  // The id is 2^64 - 1, which a signed 64-bit integer or a double could not carry unchanged.
  AuthenticationInfo info{18446744073709551615ull, "ann \"q\"", true};
  // ordered_json keeps the order in which members are added; plain json sorts its keys, and the
  // expected text would not match.
  nlohmann::ordered_json j = info;
  EXPECT_EQ(j.dump(), R"({"id":18446744073709551615,"username":"ann \"q\"","shared":true})");
  EXPECT_EQ(nlohmann::json::parse(j.dump()).get<AuthenticationInfo>(), info);
}

TEST(LabelLanguageTest, JsonKeys) {
  nlohmann::ordered_json j = LabelLanguage{"ru", "Файлы"};
  EXPECT_EQ(j.dump(), R"({"region":"ru","value":"Файлы"})");
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(j.get<LabelLanguage>(), (LabelLanguage{"ru", "Файлы"}));
}

TEST(UserAccessInfoTest, HasAccessIsBitwise) {
  UserAccessInfo info;
  info.AccessCodesByModule = {{"storage", 6}};
  // The flag does not widen the answer: the rows below still expect false for right 1 and for the
  // unknown module.
  info.IsSuperUser = true;
  struct Case {
    std::string module;
    std::int64_t right;
    bool want;
  };
  // 6 is binary 110. 6 & 2 is 2 and 6 & 1 is 0; 6 & 3 is 2, so one shared bit is enough and not
  // every requested bit has to be held.
  for (const Case& c : {Case{"storage", 2, true}, Case{"storage", 1, false},
                        Case{"storage", 3, true}, Case{"other", 2, false}}) {
    EXPECT_EQ(info.HasAccess(c.module, c.right), c.want) << c.module << " " << c.right;
  }
  EXPECT_FALSE(UserAccessInfo{}.HasAccess("storage", 2));
}

TEST(UserAccessInfoTest, DatabaseFormIsJsonBytes) {
  UserAccessInfo info{{{"storage", 6}}, 7, {1, 2}, true};
  DbValue stored = info.Value();
  ASSERT_TRUE(std::holds_alternative<DbBytes>(stored));
  EXPECT_EQ(std::get<DbBytes>(stored).data,
            R"({"access_codes_by_module":{"storage":6},"user_id":7,"groups_id":[1,2],)"
            R"("is_super_user":true})");
  UserAccessInfo read;
  ASSERT_TRUE(read.Scan(stored).ok());
  EXPECT_EQ(read, info);
}

TEST(UserAccessInfoTest, ScanRejectsTextAndBadJson) {
  UserAccessInfo info;
  // The content is valid JSON, so it is the kind of the value, text instead of DbBytes, that is
  // refused.
  Status text = info.Scan(std::string(R"({"user_id":1})"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Text(), "wrong type of value");

  // This one has the right kind and fails later, in the JSON parser.
  Status bad = info.Scan(DbBytes{"{"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "tools types UserAccessInfo Scan Unmarshal failed");
}

TEST(UTCTimeTest, MarshalConvertsToUtcAndTrimsFraction) {
  UTCTime t;
  ASSERT_TRUE(t.UnmarshalJSON(R"("2023-04-05T10:00:00+03:00")").ok());
  // The offset that was read stays in the object; only writing converts, here from 10:00 at +03:00
  // to 07:00Z.
  EXPECT_EQ(t.Offset(), hours(3));
  EXPECT_EQ(*t.MarshalJSON(), R"("2023-04-05T07:00:00Z")");

  struct Case {
    std::string in, out;
  };
  // Trailing zeros of the fraction are cut, so .120 becomes .12. An offset of -00:30 adds half an
  // hour, and the last row moves back across a year's end.
  for (const Case& c : {Case{"2023-04-05T07:00:00.5Z", "2023-04-05T07:00:00.5Z"},
                        Case{"2023-04-05T07:00:00.123456789Z", "2023-04-05T07:00:00.123456789Z"},
                        Case{"2023-04-05T07:00:00.120-00:30", "2023-04-05T07:30:00.12Z"},
                        Case{"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
                        Case{"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"}}) {
    UTCTime v;
    ASSERT_TRUE(v.UnmarshalText(c.in).ok()) << c.in;
    EXPECT_EQ(*v.MarshalJSON(), "\"" + c.out + "\"") << c.in;
  }
  // This is 3600 seconds before the epoch plus 1 ns. Splitting it must round down, to -3600 s and
  // 1 ns; rounding towards zero would give -3599 s and a negative fraction.
  const auto tp = sys_days{year{1969} / 12 / 31} + hours(23) + nanoseconds(1);
  EXPECT_EQ(*UTCTime::FromTimePoint(tp).MarshalJSON(), R"("1969-12-31T23:00:00.000000001Z")");
  EXPECT_EQ(UTCTime::FromTimePoint(tp).TimePoint(), tp);
}

TEST(UTCTimeTest, YearsOutsideFourDigitsCannotBeWritten) {
  // The two dates are the nearest days outside the years 0000 to 9999.
  UTCTime before(sys_days{year{-1} / 12 / 31}, 0);
  UTCTime after(sys_days{year{10000} / 1 / 1}, 0);
  for (const UTCTime& t : {before, after}) {
    auto r = t.MarshalJSON();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "tools types UTCTime MarshalJSON MarshalJSON failed");
  }
}

TEST(UTCTimeTest, ReadingRejectsNonRfc3339AndNullKeepsValue) {
  // In turn: a space for the T, no offset, a day that does not exist, a dot without digits, hour
  // 25, and text after the end.
  for (std::string_view bad :
       {"2023-04-05 07:00:00Z", "2023-04-05T07:00:00", "2023-02-30T07:00:00Z",
        "2023-04-05T07:00:00.Z", "2023-04-05T25:00:00Z", "2023-04-05T07:00:00Zjunk"}) {
    UTCTime t;
    EXPECT_FALSE(t.UnmarshalText(bad).ok()) << bad;
  }
  UTCTime t(sys_seconds{seconds{42}}, 7);
  ASSERT_TRUE(t.UnmarshalJSON("null").ok());
  EXPECT_EQ(t, UTCTime(sys_seconds{seconds{42}}, 7));
  EXPECT_FALSE(t.UnmarshalJSON("12").ok());
}

TEST(UTCTimeTest, DatabaseForms) {
  UTCTime t(sys_seconds{seconds{99}}, 1);
  // An integer replaces the whole value: both the 99 seconds and the 1 ns are gone.
  ASSERT_TRUE(t.Scan(std::int64_t{0}).ok());
  EXPECT_EQ(*t.MarshalJSON(), R"("1970-01-01T00:00:00Z")");

  const DbTime tp = sys_days{year{2020} / 2 / 29} + hours(1) + microseconds(5);
  ASSERT_TRUE(t.Scan(tp).ok());
  EXPECT_EQ(t.TimePoint(), tp);
  EXPECT_EQ(std::get<DbTime>(t.Value()), tp);
  // Times before 1970 and far from it are kept.
  const DbTime old = sys_days{year{1} / 1 / 1} - microseconds(1);
  ASSERT_TRUE(t.Scan(old).ok());
  // One microsecond before year 1 is the end of year 0, which can still be written with four
  // digits.
  EXPECT_EQ(*t.MarshalJSON(), R"("0000-12-31T23:59:59.999999Z")");
  EXPECT_EQ(std::get<DbTime>(t.Value()), old);

  // Success does not mean that a value was read: null and text are accepted without effect, and t
  // still holds old.
  for (const DbValue& other : {DbValue{}, DbValue{std::string("2020-01-01")}}) {
    ASSERT_TRUE(t.Scan(other).ok());
    EXPECT_EQ(std::get<DbTime>(t.Value()), old);
  }
}

TEST(RawJSONTest, AbsentIsNullBothWays) {
  EXPECT_EQ(RawJSON{}.MarshalJSON(), "null");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(RawJSON{}.Value()));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(RawJSON{std::string()}.Value()));
  RawJSON j{R"({"a": [1, 2]})"};
  // The text is passed through as it is, inner spaces included.
  EXPECT_EQ(j.MarshalJSON(), R"({"a": [1, 2]})");
  EXPECT_EQ(std::get<DbBytes>(j.Value()).data, R"({"a": [1, 2]})");
}

TEST(RawJSONTest, ScanChecksJsonAndKind) {
  RawJSON j;
  ASSERT_TRUE(j.Scan(std::string(R"( {"k":1} )")).ok());
  EXPECT_EQ(*j.bytes, R"( {"k":1} )");
  ASSERT_TRUE(j.Scan(DbBytes{"[true]"}).ok());
  EXPECT_EQ(*j.bytes, "[true]");

  Status bad = j.Scan(std::string("not json"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "tools types RawJSON Scan Unmarshal failed");
  // A failed Scan leaves the earlier bytes in place.
  EXPECT_EQ(*j.bytes, "[true]");

  // The database form is not symmetric: an absent RawJSON is written as null, but reading null is
  // an error.
  Status null = j.Scan(DbValue{});
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error().Text(),
            "tools types RawJSON Scan value failed: Failed to unmarshal RawJSON value: <nil>");
  EXPECT_EQ(j.Scan(std::int64_t{3}).error().Text(),
            "tools types RawJSON Scan value failed: Failed to unmarshal RawJSON value: 3");
}

}  // namespace
}  // namespace tools::types
