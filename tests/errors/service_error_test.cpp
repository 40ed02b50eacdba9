/*
 * Checks how service errors are built, printed and found again inside a chain of wrapped errors.
 * Each factory fixes a type, a title and an HTTP status, while the caller supplies the message or,
 * for some kinds, leaves it to a default. A service error can carry a source error, and plain
 * layers can be wrapped around it, so the last test builds such a chain and searches it from the
 * outside.
 */
#include "tools/errors/service_error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ServiceErrorTest, KindsCarryTheirTitleAndStatus) {
  struct Case {
    tools::ServiceError error;
    std::string type, title;
    int status;
  };
  const Case cases[] = {
      {tools::BadRequestError("m"), "bad request", "Bad request", 400},
      {tools::ValidationError(nlohmann::json::object()), "validation error",
       "Validation request error", 400},
      {tools::NotFoundError("m"), "not found", "Not found", 404},
      {tools::ForbiddenError("m"), "forbidden", "Forbidden", 403},
      {tools::BadGatewayError("m"), "bad gateway", "Bad gateway", 502},
      {tools::InternalServerError(std::nullopt), "internal server error", "Internal server error",
       500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.Type, c.type);
    EXPECT_EQ(c.error.Title, c.title);
    EXPECT_EQ(c.error.HttpCode, c.status);
  }
  // These two were given no message text, so they fall back to fixed ones.
  EXPECT_EQ(tools::ValidationError(nlohmann::json::object()).Message, "validation error");
  EXPECT_EQ(tools::InternalServerError(std::nullopt).Message, "unhandled server error");
}

TEST(ServiceErrorTest, TextNamesTheSourceOnlyWhenPresent) {
  EXPECT_EQ(tools::NotFoundError("fileInfo not found").Text(),
            "[not found] - Not found: fileInfo not found");
  // The wrap prefix goes before the wrapped text, giving "step failed: boom", which then follows
  // ", error: " in the full text.
  const tools::Error source = tools::Wrap(tools::Error("boom"), "step failed");
  EXPECT_EQ(tools::BadGatewayError("no answer", source).Text(),
            "[bad gateway] - Bad gateway: no answer, error: step failed: boom");
}

TEST(ServiceErrorTest, OutermostServiceErrorIsFoundThroughPlainLayers) {
  // The chain is layer one, layer two, forbidden, not found. The search passes both plain layers
  // and stops at forbidden, though another service error lies below it.
  const tools::Error inner = tools::MakeError(tools::NotFoundError("inner"));
  const tools::Error outer = tools::MakeError(tools::ForbiddenError("outer", inner));
  const tools::Error wrapped = tools::Wrap(tools::Wrap(outer, "layer two"), "layer one");

  const tools::ServiceError* found = tools::FindServiceError(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Message, "outer");
  EXPECT_EQ(wrapped.Text(),
            "layer one: layer two: [forbidden] - Forbidden: outer, error: [not found] - Not found: "
            "inner");
  EXPECT_EQ(tools::FindServiceError(tools::Error("plain")), nullptr);
}

}  // namespace
