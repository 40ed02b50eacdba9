// The request target as handlers see it: the decoded path, the raw path and query, and the
// percent-decoding they rest on.
#include "tools/http/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tools::http {
namespace {

// A plus sign becomes a space only when asked for, and an escaped one is left alone: "+%2B+" gives
// space, plus, space. Hex digits may be in either letter case, as %c3%A9 shows.
TEST(PercentDecodeTest, DecodesEscapesAnywhereAndPlusOnlyInQueries) {
  struct Case {
    std::string text;
    bool plus_as_space;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"", false, ""},
      {"/api/health-check", false, "/api/health-check"},
      {"%2Fa", false, "/a"},
      {"/a%20b", false, "/a b"},
      {"/a%c3%A9", false, "/a\xc3\xa9"},
      {"/end%21", false, "/end!"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"+%2B+", true, " + "},
      {"plain", true, "plain"},
  };
  for (const Case& c : cases) {
    auto decoded = PercentDecode(c.text, c.plus_as_space);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(*decoded, c.decoded) << c.text;
  }
}

// Three inputs end before both hex digits are there and two have a character that is no hex digit;
// each must give an error rather than pass through as text.
TEST(PercentDecodeTest, RefusesBadAndCutEscapes) {
  for (const std::string text : {"%", "/a%2", "/a%zz", "%g0/b", "/ok/then%"}) {
    auto decoded = PercentDecode(text, false);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_NE(decoded.error().Text().find("invalid URL escape"), std::string::npos);
  }
}

TEST(RequestTest, SplitsTheTargetIntoPathAndQuery) {
  struct Case {
    std::string target;
    std::string path;
    std::string raw_path;
    std::string raw_query;
  };
  // The split is at the first question mark, so /?q=a?b keeps the second one in its query. The
  // path is decoded while the raw path and query keep their escapes, and a lone question mark
  // gives an empty query.
  const std::vector<Case> cases = {
      {"/api/health-check", "/api/health-check", "/api/health-check", ""},
      {"/a%20b?x=1&y=%20", "/a b", "/a%20b", "x=1&y=%20"},
      {"/files/?", "/files/", "/files/", ""},
      {"/?q=a?b", "/", "/", "q=a?b"},
  };
  for (const Case& c : cases) {
    auto request = Request::Make("GET", c.target, Headers());
    ASSERT_TRUE(request.ok()) << c.target;
    EXPECT_EQ(request->Target(), c.target);
    EXPECT_EQ(request->Path(), c.path) << c.target;
    EXPECT_EQ(request->RawPath(), c.raw_path) << c.target;
    EXPECT_EQ(request->RawQuery(), c.raw_query) << c.target;
  }
}

TEST(RequestTest, RawPathAndQueryStayRightAfterTheRequestMoves) {
  // A target this short is kept inside the string object itself, so views into the old object
  // would be left behind by a move.
  auto made = Request::Make("GET", "/a?b=1", Headers());
  ASSERT_TRUE(made.ok());
  // Two moves in a row, so that the second starts from an object that was itself moved into.
  Request moved = std::move(*made);
  Request again = std::move(moved);
  EXPECT_EQ(again.RawPath(), "/a");
  EXPECT_EQ(again.RawQuery(), "b=1");
  auto query = again.Query();
  ASSERT_TRUE(query.ok());
  EXPECT_EQ((*query)["b"], std::vector<std::string>{"1"});
}

// The bad escape fails Make itself, so a handler can't be given a request whose path has no
// decoded form.
TEST(RequestTest, RefusesAPathWithABadEscape) {
  EXPECT_FALSE(Request::Make("GET", "/a%2x?q=1", Headers()).ok());
}

}  // namespace
}  // namespace tools::http
