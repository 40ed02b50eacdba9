/*
 * Checks how a metrics page is chosen, encoded and answered. The negotiation tests feed Accept and
 * Accept-Encoding values straight to the parsing functions; the exposition tests go through Serve,
 * which takes the same two header values and returns status, headers and body together.
 * Exposition::New takes a source to gather from and a registry for its own error counter. The
 * success test uses one registry for both, while the failure test separates them so that the
 * counter can still be read when the source is broken.
 */
#include "tools/metrics/exposition.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "tools/metrics/negotiation.hpp"
#include "tools/metrics/registry.hpp"

namespace tools::metrics {
namespace {

std::string Gunzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window size, and adding 16 makes zlib accept only a gzip wrapper, so a body
  // in plain zlib format would fail here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Each pass yields at most 4096 bytes, and the unused part of the buffer is subtracted before
  // appending. Truncated input ends the loop too, because inflate then reports an error instead of
  // Z_OK, and the check after the loop fails.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TEST(Negotiation, Formats) {
  struct Case {
    const char* accept;
    ExpositionFormat want;
  };
  const Case cases[] = {
      {"", ExpositionFormat::kText},
      {"*/*", ExpositionFormat::kText},
      {"text/plain;version=0.0.4", ExpositionFormat::kText},
      {"application/openmetrics-text; version=1.0.0", ExpositionFormat::kOpenMetrics_1_0_0},
      {"application/openmetrics-text", ExpositionFormat::kOpenMetrics_0_0_1},
      {"application/openmetrics-text;version=2.0.0,text/plain", ExpositionFormat::kText},
      // What a Prometheus server sends: the highest quality wins, whatever the order.
      {"text/plain;version=0.0.4;q=0.5,application/openmetrics-text;version=1.0.0,"
       "application/openmetrics-text;version=0.0.1;q=0.75,*/*;q=0.1",
       ExpositionFormat::kOpenMetrics_1_0_0},
      {"application/openmetrics-text;version=1.0.0;q=0,text/plain", ExpositionFormat::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3",
       ExpositionFormat::kText},
  };
  // An OpenMetrics entry counts only with a version that is served: 2.0.0 falls through to
  // text/plain, and a missing version means 0.0.1. A quality of 0 rules an entry out, and a
  // missing quality counts as 1, which is how version 1.0.0 beats 0.75 in the long header.
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateFormat(c.accept), c.want) << c.accept;
  }
  EXPECT_EQ(ContentType(ExpositionFormat::kText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(ExpositionFormat::kOpenMetrics_1_0_0),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

TEST(Negotiation, Gzip) {
  EXPECT_TRUE(GzipAccepted("gzip"));
  EXPECT_TRUE(GzipAccepted("deflate, GZIP;q=0.5"));
  EXPECT_FALSE(GzipAccepted(""));
  EXPECT_FALSE(GzipAccepted("gzip;q=0"));
  EXPECT_FALSE(GzipAccepted("deflate, br"));
}

TEST(Exposition, ServesTextOpenMetricsAndGzip) {
  auto registry = std::make_shared<Registry>();
  auto exposition = Exposition::New(registry, *registry);
  ASSERT_TRUE(exposition.ok()) << exposition.error().Text();

  const auto plain = (*exposition)->Serve("", "");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(plain.content_encoding, "");
  // The handler's own error counter is there from the start, at zero for both causes.
  EXPECT_EQ(plain.body,
            "# HELP metrics_handler_errors_total Total number of internal errors encountered "
            "by the metrics exposition handler.\n"
            "# TYPE metrics_handler_errors_total counter\n"
            "metrics_handler_errors_total{cause=\"encoding\"} 0\n"
            "metrics_handler_errors_total{cause=\"gathering\"} 0\n");

  const auto zipped = (*exposition)->Serve("", "gzip, deflate");
  EXPECT_EQ(zipped.content_encoding, "gzip");
  // Compared after unpacking, since the compressed bytes may differ between zlib builds. The two
  // bodies can be equal because serving a page successfully leaves the error counters at zero.
  EXPECT_EQ(Gunzip(zipped.body), plain.body);

  const auto om = (*exposition)->Serve("application/openmetrics-text; version=1.0.0", "");
  EXPECT_EQ(om.content_type, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(om.body.ends_with("# EOF\n"));
}

class FailingGatherer final : public Gatherer {
 public:
  Result<std::vector<MetricFamily>> Gather() const override { return Error("broken collector"); }
};

TEST(Exposition, GatheringFailureAnswers500AndIsCounted) {
  Registry registry;
  auto exposition = Exposition::New(std::make_shared<FailingGatherer>(), registry);
  ASSERT_TRUE(exposition.ok());
  const auto response = (*exposition)->Serve("", "");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "An error has occurred while serving metrics:\n\nbroken collector\n");
  auto families = registry.Gather();
  ASSERT_TRUE(families.ok());
  ASSERT_EQ(families->size(), 1u);
  // Series come sorted by label value, so index 0 is the "encoding" cause and index 1 is
  // "gathering".
  EXPECT_EQ((*families)[0].metrics[1].labels[0].value, "gathering");
  EXPECT_EQ((*families)[0].metrics[1].value, 1);
}

}  // namespace
}  // namespace tools::metrics
