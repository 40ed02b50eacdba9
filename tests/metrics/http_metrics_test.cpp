/*
 * Drives requests through a router carrying the metrics middleware, then reads the results back
 * the way a scraper would, from the page served by that same router. The fixture builds a new
 * factory and router for each test, which is why exact counts can be expected. Serve sends one
 * request and returns the recorded answer, and Scrape fetches the metrics page as text. Since a
 * scrape is itself a request, it also leaves series behind for the next one. The last test needs
 * no router and checks the label functions directly.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <regex>

#include "tests/metrics/recording_writer.hpp"
#include "tools/http/metrics/metrics_factory.hpp"
#include "tools/http/metrics/request_labels.hpp"
#include "tools/http/router.hpp"
#include "tools/metrics/registry.hpp"
#include "tools/tracing/trace_context.hpp"

namespace tools::http::metrics {
namespace {

using test_metrics::RecordingWriter;

// A router with the request metrics, as the server installs them, and a few routes.
class RequestMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    auto factory = MetricsFactory::New({WithTraceIDExemplar(), WithServiceName("file-storage")});
    ASSERT_TRUE(factory.ok()) << factory.error().Text();
    factory_ = *factory;
    auto mw = factory_->RequestMetrics();
    ASSERT_TRUE(mw.ok()) << mw.error().Text();
    // Scrapes of /metrics_v2 pass through this middleware too and are counted like other requests.
    router_.Use(*mw);
    router_.GET("/api/health-check", {[](Exchange& ex) { ex.JSON(200, R"({"success":1})"); }});
    router_.DELETE("/api/module/v1/storage/*relative_path", {[](Exchange& ex) { ex.Status(200); }});
    auto metrics = factory_->Metrics();
    ASSERT_TRUE(metrics.ok()) << metrics.error().Text();
    router_.GET("/metrics_v2", {*metrics});
  }

  // The context is how a test attaches a trace to the request; the default one carries no span.
  RecordingWriter Serve(std::string method, std::string target, Headers headers = {},
                        tools::Context ctx = {}) {
    auto request = Request::Make(std::move(method), std::move(target), std::move(headers));
    EXPECT_TRUE(request.ok());
    request->SetContext(std::move(ctx));
    RecordingWriter writer;
    router_.ServeHTTP(*request, writer);
    return writer;
  }

  std::string Scrape(Headers headers = {}) { return Serve("GET", "/metrics_v2", headers).body(); }

  std::shared_ptr<MetricsFactory> factory_;
  // Declared after factory_ and so destroyed before it, which means the handlers obtained from the
  // factory go first.
  Router router_;
};

TEST_F(RequestMetrics, CountsByRoutePatternFoldedMethodAndCode) {
  Serve("GET", "/api/health-check");
  Serve("GET", "/api/health-check");
  Serve("DELETE", "/api/module/v1/storage/bucket/a.png");
  Serve("GET", "/no/such/path");
  // The router matches methods exactly, so "Get" finds no route: it is answered 404 with an empty
  // path label, and its method is folded to "unknown".
  Serve("Get", "/api/health-check");
  const std::string text = Scrape();
  // The path label is the route pattern, not the requested path, so the number of series does not
  // grow with the stored files. The size sum of 26 is two answers of the 13-byte body
  // {"success":1}. The line for process_open_fds stops before the value, which varies from run to
  // run.
  for (const char* line : {
           R"(http_requests_total{code="200",method="get",path="/api/health-check",)"
           R"(service="file-storage"} 2)",
           R"(http_requests_total{code="200",method="delete",)"
           R"(path="/api/module/v1/storage/*relative_path",service="file-storage"} 1)",
           R"(http_requests_total{code="404",method="get",path="",service="file-storage"} 1)",
           R"(http_requests_total{code="404",method="unknown",path="",service="file-storage"} 1)",
           "# HELP http_requests_total Tracks the number of HTTP requests.\n",
           "# TYPE http_request_size_bytes summary\n",
           "# HELP http_response_size_bytes Tracks the size of HTTP responses.\n",
           // An empty body adds 0 to the response size.
           R"(http_response_size_bytes_sum{code="200",method="delete",)"
           R"(path="/api/module/v1/storage/*relative_path",service="file-storage"} 0)",
           R"(http_response_size_bytes_sum{code="200",method="get",path="/api/health-check",)"
           R"(service="file-storage"} 26)",
           R"(process_open_fds{service="file-storage"} )",
           R"(metrics_handler_errors_total{cause="gathering",service="file-storage"} 0)",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // The metrics page itself is counted only after it was answered.
  EXPECT_EQ(text.find(R"(path="/metrics_v2")"), std::string::npos);
  // This second scrape sees the first one, which has been counted in the meantime.
  EXPECT_NE(Scrape().find(R"(http_requests_total{code="200",method="get",path="/metrics_v2")"),
            std::string::npos);
}

TEST_F(RequestMetrics, DurationBucketsAndCount) {
  Serve("GET", "/api/health-check");
  const std::string text = Scrape();
  const std::string labels = R"(code="200",method="get",path="/api/health-check",)"
                             R"(service="file-storage")";
  // Each bound is 1.5 times the one before, starting at 0.1: 0.1 * 1.5 = 0.15, then 0.225, 0.3375
  // and 0.50625. Only the text up to the value is compared, because the bucket a request falls
  // into depends on how long it took.
  for (const char* le : {"0.1", "0.15", "0.225", "0.3375", "0.50625", "+Inf"}) {
    const std::string prefix =
        "http_request_duration_seconds_bucket{" + labels + ",le=\"" + le + "\"} ";
    EXPECT_NE(text.find(prefix), std::string::npos) << prefix;
  }
  EXPECT_NE(text.find("http_request_duration_seconds_count{" + labels + "} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("# HELP http_request_duration_seconds Tracks the latencies for HTTP "
                      "requests.\n# TYPE http_request_duration_seconds histogram\n"),
            std::string::npos);
}

TEST_F(RequestMetrics, RequestSizeFromMetadata) {
  Headers headers;
  headers.Add("Host", "example:6007");
  headers.Add("X-A", "12345");
  headers.Add("Content-Length", "7");
  auto request = Request::Make("GET", "/api/health-check?x=1", headers);
  ASSERT_TRUE(request.ok());
  request->SetContentLength(7);
  // The sum is 21 for the target with its query, 3 for GET, 8 for the protocol (HTTP/1.1), 8 for
  // X-A and its value, 15 for Content-Length and its value, 12 for the host and 7 for the body, 74
  // in all. Host adds only its value, not its name.
  EXPECT_EQ(ApproximateRequestSize(*request),
            std::string("/api/health-check?x=1").size() + 3 + 8 + (3 + 5) + (14 + 1) + 12 + 7);
  RecordingWriter writer;
  router_.ServeHTTP(*request, writer);
  // The sum equals the size of this single request, as the direct call to ApproximateRequestSize
  // above records nothing. The query counts towards the size but is left out of the path label.
  EXPECT_NE(Scrape().find(R"(http_request_size_bytes_sum{code="200",method="get",)"
                          R"(path="/api/health-check",service="file-storage"} 74)"),
            std::string::npos);
}

TEST_F(RequestMetrics, OpenMetricsCarriesTheTraceIdExemplar) {
  tracing::SpanContext span;
  span.trace_id = tracing::NewTraceId();
  span.span_id = tracing::NewSpanId();
  span.flags = tracing::kFlagSampled;
  const std::string trace = tracing::TraceIdHex(span);
  Serve("GET", "/api/health-check", {}, tracing::WithSpan(tools::Context::Background(), span));

  Headers om;
  // OpenMetrics has no quality and so counts as 1, ahead of text/plain at 0.5.
  om.Add("Accept", "application/openmetrics-text;version=1.0.0,text/plain;q=0.5");
  auto writer = Serve("GET", "/metrics_v2", om);
  EXPECT_EQ(writer.Header().Get("Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // The exemplar follows the value after "#": its label set, its own value 1.0 and a timestamp.
  // The timestamp is matched by shape only, since it changes with each run. The trace id is hex
  // digits and needs no escaping in the pattern.
  const std::regex counter(
      R"(http_requests_total\{code="200",method="get",path="/api/health-check",)"
      R"(service="file-storage"\} 1\.0 # \{traceID=")" +
      trace + R"("\} 1\.0 \d+(\.\d+)?\n)");
  EXPECT_TRUE(std::regex_search(writer.body(), counter)) << writer.body();
  // In OpenMetrics the metadata names the counter family without the _total suffix that its
  // samples keep.
  EXPECT_NE(writer.body().find("# TYPE http_requests counter\n"), std::string::npos);
  EXPECT_TRUE(writer.body().ends_with("# EOF\n"));

  // Without a trace the exemplar holds zeros; the text format shows no exemplar at all.
  Serve("DELETE", "/api/module/v1/storage/x");
  const std::string body = Serve("GET", "/metrics_v2", om).body();
  EXPECT_NE(body.find("traceID=\"00000000000000000000000000000000\""), std::string::npos);
  EXPECT_EQ(Scrape().find("traceID"), std::string::npos);
}

TEST_F(RequestMetrics, GzipWhenAccepted) {
  Headers gzip;
  gzip.Add("Accept-Encoding", "gzip");
  auto writer = Serve("GET", "/metrics_v2", gzip);
  EXPECT_EQ(writer.Header().Get("Content-Encoding"), "gzip");
  ASSERT_GE(writer.body().size(), 2u);
  // 0x1f 0x8b are the first two bytes of a gzip stream. The cast matters because where char is
  // signed, 0x8b would read as a negative number and never compare equal.
  EXPECT_EQ(static_cast<unsigned char>(writer.body()[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(writer.body()[1]), 0x8b);
  EXPECT_EQ(Serve("GET", "/metrics_v2").Header().Get("Content-Encoding"), "");
}

TEST_F(RequestMetrics, FactoryBecomesTheDefaultRegistry) {
  EXPECT_EQ(tools::metrics::DefaultGatherer(), factory_->options().gatherer);
  // A second set of the same metrics on the same registry is refused.
  EXPECT_FALSE(factory_->RequestMetrics().ok());
}

TEST(RequestLabels, FoldMethodsAndCodes) {
  const std::pair<const char*, const char*> methods[] = {
      {"GET", "get"},          {"get", "get"},       {"Get", "unknown"},
      {"DELETE", "delete"},    {"NOTIFY", "notify"}, {"options", "options"},
      {"PROPFIND", "unknown"}, {"", "unknown"},      {"CONNECT", "connect"}};
  // A method is accepted in all upper or all lower case; mixed case such as "Get" and methods off
  // the list become "unknown", which keeps arbitrary client input from creating new series.
  for (const auto& [in, want] : methods) {
    EXPECT_EQ(MethodLabel(in), want) << in;
  }
  const std::pair<int, const char*> codes[] = {{0, "200"},       {100, "100"},   {200, "200"},
                                               {404, "404"},     {599, "599"},   {99, "unknown"},
                                               {600, "unknown"}, {-1, "unknown"}};
  // Code 0 is labelled 200, and 100 to 599 keep their number. The neighbours 99 and 600 check both
  // ends of that range.
  for (const auto& [in, want] : codes) {
    char buf[4];
    EXPECT_EQ(CodeLabel(in, buf), want) << in;
  }
}

}  // namespace
}  // namespace tools::http::metrics
