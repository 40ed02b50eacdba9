/*
 * Sends a request through a real router to the metrics handler and checks the recorded answer, and
 * separately checks how numbers are written as JSON. The service reads the fixture's fake /proc,
 * so a test sets the outcome by writing 42/stat or leaving it out before calling Get. Get builds
 * the handler and router anew for each request and returns the writer with status, headers and
 * body.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "src/api/http/metrics/handler.hpp"
#include "tests/metrics/proc_fixture.hpp"
#include "tests/metrics/recording_writer.hpp"
#include "tools/http/router.hpp"

namespace file_storage::api::http::metrics {
namespace {

TEST(JSONNumber, WritesNumbersAsTheJSONEncoderOfThePlatform) {
  // Exponents appear for the very small and very large values. The last case is a float widened to
  // double, which shows the float's rounding error in full.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {12.5, "12.5"},
      {100, "100"},
      {-3, "-3"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e21, "1e+21"},
      {123456789, "123456789"},
      {static_cast<double>(0.1f), "0.10000000149011612"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(JSONNumber(value), text) << text;
  }
}

class ProcessMetricsEndpoint : public test_metrics::FixtureProc {
 protected:
  test_metrics::RecordingWriter Get(services::MetricsService& service) {
    const auto rest = NewRestService();
    const Handler handler(service, *rest);
    tools::http::Router router;
    // The route holds the handler by reference, and the handler is built on the service and rest
    // objects, so all of them have to outlive ServeHTTP.
    router.GET("/api/v1/metrics",
               {[&handler](tools::http::Exchange& ex) { handler.GetMetrics(ex); }});
    auto request = tools::http::Request::Make("GET", "/api/v1/metrics", {});
    EXPECT_TRUE(request.ok());
    test_metrics::RecordingWriter writer;
    router.ServeHTTP(*request, writer);
    return writer;
  }
};

TEST_F(ProcessMetricsEndpoint, AnswersCpuAndMemory) {
  // One resident page of the 16 MiB machine.
  WriteStat(Ticks(), 0, 0, 1, 0);
  services::MetricsService service(Proc());
  auto writer = Get(service);
  EXPECT_EQ(writer.StatusCode(), 200);
  EXPECT_EQ(writer.Header().Get("Content-Type"), "application/json; charset=utf-8");
  // Computed in float and widened only when printed, because the body is compared digit by digit.
  // With 4096-byte pages the result is 0.0244140625.
  const float memory = 100 * static_cast<float>(getpagesize()) / static_cast<float>(16384 * 1024);
  EXPECT_EQ(writer.body(),
            "{\"cpu\":0,\"memory\":" + JSONNumber(static_cast<double>(memory)) + "}");
}

TEST_F(ProcessMetricsEndpoint, AnUnreadableProcessIsAnInternalError) {
  services::MetricsService service(Proc());  // no /proc/42/stat
  auto writer = Get(service);
  EXPECT_EQ(writer.StatusCode(), 500);
  EXPECT_EQ(writer.Header().Get("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace file_storage::api::http::metrics
