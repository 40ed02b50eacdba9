/*
 * Sends one request through a real router to the health check handler and compares status, content
 * type and the exact JSON body, including the order of its keys. The version is process-wide
 * state, so the test sets it first instead of relying on another test.
 */
#include "src/api/http/health_check/handler.hpp"

#include <gtest/gtest.h>

#include "tests/metrics/recording_writer.hpp"
#include "tools/core/version.hpp"
#include "tools/http/router.hpp"

namespace file_storage::api::http::health_check {
namespace {

TEST(HealthCheck, AnswersTheVersion) {
  tools::SetVersion("1.20.2");
  const Handler handler;
  tools::http::Router router;
  router.GET("/api/health-check", {[&handler](tools::http::Exchange& ex) { handler.Check(ex); }});
  auto request = tools::http::Request::Make("GET", "/api/health-check", {});
  ASSERT_TRUE(request.ok());
  test_metrics::RecordingWriter writer;
  router.ServeHTTP(*request, writer);
  EXPECT_EQ(writer.StatusCode(), 200);
  EXPECT_EQ(writer.Header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(writer.body(), R"({"version":"1.20.2","success":1})");
}

}  // namespace
}  // namespace file_storage::api::http::health_check
