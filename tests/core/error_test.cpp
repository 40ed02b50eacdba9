/*
 * Checks how errors wrap one another, how details and errno are found through the chain, and how
 * Result and Status carry a value or an error.
 */
#include "tools/core/error.hpp"

#include <gtest/gtest.h>

namespace tools {
namespace {

// The number tells apart two details of the same type in one chain.
struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

TEST(Error, WrappedTextJoinsMessagesAndCausesStaySearchable) {
  Error inner = Error::FromErrno(ENOENT, "open", "/x/y");
  Error outer = Wrap(Wrap(inner, "repository fileSystemRepo SaveFile Create failed"),
                     "use_cases useCase Put SaveFile failed");
  EXPECT_EQ(outer.Text(),
            "use_cases useCase Put SaveFile failed: repository fileSystemRepo SaveFile Create "
            "failed: open /x/y: No such file or directory");
  EXPECT_EQ(outer.Message(), "use_cases useCase Put SaveFile failed");
  // The errno sits two wraps down, so these queries have to walk the whole chain.
  EXPECT_TRUE(outer.IsNotExist());
  EXPECT_FALSE(outer.IsAlreadyExists());
  EXPECT_EQ(outer.Errno(), ENOENT);
  ASSERT_TRUE(outer.Cause().has_value());
  EXPECT_EQ(outer.Cause()->Message(), "repository fileSystemRepo SaveFile Create failed");
}

TEST(Error, FindReturnsOutermostDetail) {
  Error e("outer", std::make_shared<CodeDetail>(1),
          Error("middle", Error("inner", std::make_shared<CodeDetail>(2))));
  ASSERT_NE(e.Find<CodeDetail>(), nullptr);
  EXPECT_EQ(e.Find<CodeDetail>()->code, 1);
  // Starting from the cause skips the outer detail: "middle" has none of its own, so the search
  // goes on to "inner" and finds 2.
  EXPECT_EQ(e.Cause()->Find<CodeDetail>()->code, 2);
  EXPECT_EQ(Error("plain").Find<CodeDetail>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
  Status st = Ok();
  EXPECT_TRUE(st.ok());
  st = Error("x");
  EXPECT_FALSE(st.ok());
}

}  // namespace
}  // namespace tools
