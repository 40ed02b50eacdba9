/*
 * Fixes the exact bytes of the two exposition formats, the plain text one and OpenMetrics.
 * SmallRegistry runs real metrics through registration and gathering, so its tests cover the path
 * from observation to output, while the TextFormat tests build families by hand to reach escaping
 * and exemplars with known timestamps. The same families often go through both writers, which
 * brings out where the formats differ.
 */
#include "tools/metrics/text_format.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tools/metrics/counter.hpp"
#include "tools/metrics/histogram.hpp"
#include "tools/metrics/registry.hpp"
#include "tools/metrics/summary.hpp"

namespace tools::metrics {
namespace {

using std::chrono::system_clock;

// A small registry shaped like the request metrics: a counter, a histogram and a summary with
// variable labels and a constant "service" label.
class SmallRegistry : public ::testing::Test {
 protected:
  // The vectors and the wrapping registerer are local and go away when this returns; the series
  // live on through registry_, from which the tests gather.
  void SetUp() override {
    auto labelled = WrapRegistererWith({{"service", "svc"}}, registry_);
    // Values are given in this order, method then code, but the output sorts labels by name and so
    // shows code first.
    auto counter = NewCounterVec(
        Desc{"requests_total", "Tracks requests.", MetricType::kCounter, {"method", "code"}, {}});
    auto histogram = NewHistogramVec(
        Desc{"duration_seconds", "Tracks latencies.", MetricType::kHistogram, {"method"}, {}},
        {0.1, 0.15});
    auto summary =
        NewSummaryVec(Desc{"size_bytes", "Tracks sizes.", MetricType::kSummary, {"method"}, {}});
    // A fatal failure here ends SetUp before a failed result is dereferenced, and the test body is
    // then not run.
    ASSERT_TRUE(counter.ok() && histogram.ok() && summary.ok());
    ASSERT_TRUE(labelled->Register(*counter).ok());
    ASSERT_TRUE(labelled->Register(*histogram).ok());
    ASSERT_TRUE(labelled->Register(*summary).ok());
    (*(*counter)->WithLabelValues({"get", "200"}))->Add(3);
    (*(*counter)->WithLabelValues({"get", "404"}))->Inc();
    (*(*histogram)->WithLabelValues({"put"}))->Observe(0.125);
    (*(*histogram)->WithLabelValues({"put"}))->Observe(2);
    (*(*summary)->WithLabelValues({"put"}))->Observe(1500);
  }

  // A failed gather is recorded as a failure and yields an empty list, so the caller never
  // dereferences a missing value.
  std::vector<MetricFamily> Gather() {
    auto families = registry_->Gather();
    EXPECT_TRUE(families.ok());
    return families.ok() ? *families : std::vector<MetricFamily>{};
  }

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

TEST_F(SmallRegistry, TextFormat) {
  std::string out;
  WriteText(out, Gather());
  // Families come out sorted by name, and "le" follows the sorted labels instead of being sorted
  // among them. The histogram saw 0.125 and 2: none within 0.1, one within 0.15, two in all, with
  // the sum 2.125. The summary has no quantiles, so only its sum and count are written.
  EXPECT_EQ(out,
            "# HELP duration_seconds Tracks latencies.\n"
            "# TYPE duration_seconds histogram\n"
            "duration_seconds_bucket{method=\"put\",service=\"svc\",le=\"0.1\"} 0\n"
            "duration_seconds_bucket{method=\"put\",service=\"svc\",le=\"0.15\"} 1\n"
            "duration_seconds_bucket{method=\"put\",service=\"svc\",le=\"+Inf\"} 2\n"
            "duration_seconds_sum{method=\"put\",service=\"svc\"} 2.125\n"
            "duration_seconds_count{method=\"put\",service=\"svc\"} 2\n"
            "# HELP requests_total Tracks requests.\n"
            "# TYPE requests_total counter\n"
            "requests_total{code=\"200\",method=\"get\",service=\"svc\"} 3\n"
            "requests_total{code=\"404\",method=\"get\",service=\"svc\"} 1\n"
            "# HELP size_bytes Tracks sizes.\n"
            "# TYPE size_bytes summary\n"
            "size_bytes_sum{method=\"put\",service=\"svc\"} 1500\n"
            "size_bytes_count{method=\"put\",service=\"svc\"} 1\n");
}

TEST_F(SmallRegistry, OpenMetricsFormat) {
  std::string out;
  WriteOpenMetrics(out, Gather());
  // Differs from the text format in three ways: the counter's HELP and TYPE lines drop "_total"
  // while its samples keep it, whole counter values and summary sums gain ".0", and "# EOF" closes
  // the output. Bucket and observation counts stay plain integers.
  EXPECT_EQ(out,
            "# HELP duration_seconds Tracks latencies.\n"
            "# TYPE duration_seconds histogram\n"
            "duration_seconds_bucket{method=\"put\",service=\"svc\",le=\"0.1\"} 0\n"
            "duration_seconds_bucket{method=\"put\",service=\"svc\",le=\"0.15\"} 1\n"
            "duration_seconds_bucket{method=\"put\",service=\"svc\",le=\"+Inf\"} 2\n"
            "duration_seconds_sum{method=\"put\",service=\"svc\"} 2.125\n"
            "duration_seconds_count{method=\"put\",service=\"svc\"} 2\n"
            "# HELP requests Tracks requests.\n"
            "# TYPE requests counter\n"
            "requests_total{code=\"200\",method=\"get\",service=\"svc\"} 3.0\n"
            "requests_total{code=\"404\",method=\"get\",service=\"svc\"} 1.0\n"
            "# HELP size_bytes Tracks sizes.\n"
            "# TYPE size_bytes summary\n"
            "size_bytes_sum{method=\"put\",service=\"svc\"} 1500.0\n"
            "size_bytes_count{method=\"put\",service=\"svc\"} 1\n"
            "# EOF\n");
}

TEST(TextFormat, EscapesLabelValuesAndHelp) {
  // The help text contains a backslash, quotes and a line break, the characters on which the
  // escaping rules turn.
  MetricFamily family{"weird", "back\\slash \"quoted\"\nnext", MetricType::kGauge, {}};
  family.metrics.push_back(Metric{{{"v", "a\\b \"c\"\nd"}}, 1.5, {}, {}, 0, 0});
  // An empty label value is still written, as v="", not dropped.
  family.metrics.push_back(Metric{{{"v", ""}}, -2, {}, {}, 0, 0});
  std::string text;
  WriteText(text, {family});
  // In this format help text keeps its quotes as they are, but label values have theirs escaped.
  // Backslashes and line breaks are escaped in both, since a raw line break would end the line
  // early.
  EXPECT_EQ(text,
            "# HELP weird back\\\\slash \"quoted\"\\nnext\n"
            "# TYPE weird gauge\n"
            "weird{v=\"a\\\\b \\\"c\\\"\\nd\"} 1.5\n"
            "weird{v=\"\"} -2\n");
  std::string om;
  WriteOpenMetrics(om, {family});
  // OpenMetrics escapes the quotes in the help text as well; the label values look the same in
  // both formats.
  EXPECT_EQ(om,
            "# HELP weird back\\\\slash \\\"quoted\\\"\\nnext\n"
            "# TYPE weird gauge\n"
            "weird{v=\"a\\\\b \\\"c\\\"\\nd\"} 1.5\n"
            "weird{v=\"\"} -2.0\n"
            "# EOF\n");
}

TEST(TextFormat, ExemplarsOnlyInOpenMetrics) {
  // A fixed time, given in milliseconds and printed in seconds: 1765800000123 becomes
  // 1765800000.123.
  const auto at = system_clock::time_point(std::chrono::milliseconds(1765800000123));
  const Exemplar trace{{{"traceID", "0af7651916cd43dd8448eb211c80319c"}}, 1, at};
  MetricFamily counter{
      "http_requests_total", "Tracks the number of HTTP requests.", MetricType::kCounter, {}};
  counter.metrics.push_back(Metric{{{"code", "200"}}, 1, trace, {}, 0, 0});
  MetricFamily histogram{"latency_seconds", "Latency.", MetricType::kHistogram, {}};
  Metric h;
  // Built by hand, so the +Inf bucket and the cumulative counts have to be supplied here; no
  // histogram fills them in. The first bucket has no exemplar, so its line must end after the
  // count.
  h.buckets = {Bucket{0.1, 0, std::nullopt},
               Bucket{INFINITY, 1, Exemplar{{{"traceID", "ab"}}, 0.25, at}}};
  h.count = 1;
  h.sum = 0.25;
  histogram.metrics.push_back(h);

  std::string om;
  WriteOpenMetrics(om, {counter, histogram});
  // An exemplar follows its sample after " # " as labels, value and time. On the counter it sits
  // behind the sample value, on the histogram behind the bucket that holds it.
  EXPECT_EQ(om,
            "# HELP http_requests Tracks the number of HTTP requests.\n"
            "# TYPE http_requests counter\n"
            "http_requests_total{code=\"200\"} 1.0 # "
            "{traceID=\"0af7651916cd43dd8448eb211c80319c\"} 1.0 1765800000.123\n"
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{le=\"0.1\"} 0\n"
            "latency_seconds_bucket{le=\"+Inf\"} 1 # {traceID=\"ab\"} 0.25 1765800000.123\n"
            "latency_seconds_sum 0.25\n"
            "latency_seconds_count 1\n"
            "# EOF\n");
  std::string text;
  // The same counter family, exemplar included, goes to the text writer, which must leave the
  // exemplar out without failing.
  WriteText(text, {counter});
  EXPECT_EQ(text,
            "# HELP http_requests_total Tracks the number of HTTP requests.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{code=\"200\"} 1\n");
}

}  // namespace
}  // namespace tools::metrics
