/*
 * Pins the exact text the printf-like formatter and its helpers produce. Each test feeds in
 * literal values and compares the whole result, so a change in spacing, escaping or exponent form
 * fails here. Formatter mistakes such as a missing argument are expected to show up inside the
 * text, not as an error. The tests share no state.
 */
#include "tools/core/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace tools {
namespace {

using namespace std::chrono_literals;

TEST(Format, Verbs) {
  Error err = Wrap(Error("connection refused"), "tools rabbitmq Dial failed");
  EXPECT_EQ(Format("%s failed: %v", "put", err),
            "put failed: tools rabbitmq Dial failed: connection refused");
  EXPECT_EQ(Format("%+v", err), "tools rabbitmq Dial failed: connection refused");
  // The middle value is the largest 64-bit unsigned number and would print as -1 if it passed
  // through a signed type; the int8_t must print as a number, not as a character.
  EXPECT_EQ(Format("%d %d %v", -42, std::uint64_t{18446744073709551615ULL}, std::int8_t{-3}),
            "-42 18446744073709551615 -3");
  EXPECT_EQ(Format("%t/%v", true, false), "true/false");
  EXPECT_EQ(Format("took %v", 1500ms), "took 1.5s");
  EXPECT_EQ(Format("%q", "a \"b\"\n"), "\"a \\\"b\\\"\\n\"");
  EXPECT_EQ(Format("%q", 7), "\"7\"");
  // A text under %x becomes two hex digits per byte: 'A' is 41 and 'B' is 42.
  EXPECT_EQ(Format("%x %x", 255, "AB"), "ff 4142");
  EXPECT_EQ(Format("100%% of %s", std::string("disk")), "100% of disk");
  EXPECT_EQ(Format("no verbs"), "no verbs");
  EXPECT_EQ(Format("trailing %"), "trailing %");
}

TEST(Format, MissingAndExtraArguments) {
  EXPECT_EQ(Format("%s and %d", "one"), "one and %!d(MISSING)");
  EXPECT_EQ(Format("%s", "one", 2), "one%!(EXTRA 2)");
}

TEST(Format, Doubles) {
  struct Case {
    double value;
    const char* want;
  };
  // Plain notation holds for 100000 and 0.0001, while 1e6 and 1.5e-7 switch to an exponent of at
  // least two digits.
  const Case cases[] = {
      {0.0, "0"},         {1.5, "1.5"},        {-2.25, "-2.25"},          {0.1, "0.1"},
      {100000, "100000"}, {1e6, "1e+06"},      {1234567, "1.234567e+06"}, {1e20, "1e+20"},
      {1e21, "1e+21"},    {1.5e-7, "1.5e-07"}, {0.0001, "0.0001"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Format("%v", c.value), c.want) << c.want;
}

TEST(Format, QuotedEscapes) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"tab\tcr\r", "\"tab\\tcr\\r\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string_view("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string_view("nul\0", 4), "\"nul\\x00\""},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"\xc2\xa0nbsp", "\"\\u00a0nbsp\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u200bwidth\""},
      {"\xc3", "\"\\xc3\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Format, JoinAndConcat) {
  EXPECT_EQ(JoinValues("a", 1, "b", 2.5), "a 1 b 2.5");
  EXPECT_EQ(JoinValues(), "");
  // A space only between two neighbours that are both not texts.
  EXPECT_EQ(ConcatValues("a", 1, 2, "b", "c", true), "a1 2bctrue");
}

TEST(Format, ZeroPaddedAsPrintfWouldPadIt) {
  struct Case {
    long value;
    int width;
    const char* want;
  };
  // The width is a minimum that counts the minus sign: -5 in 3 gives "-05", and 123 in 2 stays
  // whole.
  for (const Case& c : {Case{5, 2, "05"}, Case{2026, 4, "2026"}, Case{123, 2, "123"},
                        Case{0, 3, "000"}, Case{-5, 3, "-05"}, Case{7, 0, "7"}}) {
    // The leading "x" shows that the helper appends and keeps what the string already held.
    std::string out = "x";
    AppendZeroPadded(out, c.value, c.width);
    EXPECT_EQ(out, std::string("x") + c.want) << c.value << " in " << c.width;
  }
}

}  // namespace
}  // namespace tools
