/*
 * Checks that the collector turns the logging package's drop counters into one series per output.
 * The counters live outside the registry, so they are changed directly and then read through
 * Gather.
 */
#include "tools/metrics/log_drops_collector.hpp"

#include <gtest/gtest.h>

#include "tools/logging/dropped_records.hpp"
#include "tools/metrics/registry.hpp"

namespace tools::metrics {
namespace {

// The value of the series with output=`output`, or -1 when there is none.
double DroppedFor(const std::vector<MetricFamily>& families, const std::string& output) {
  for (const auto& family : families) {
    if (family.name != kLogRecordsDroppedName)
      continue;
    EXPECT_EQ(family.type, MetricType::kCounter);
    for (const auto& metric : family.metrics) {
      // The whole label set must match, so a series with an extra label is not found.
      if (metric.labels == Labels{{"output", output}})
        return metric.value;
    }
  }
  return -1;
}

TEST(LogDropsCollector, ReportsEveryOutputWithItsCountIncludingZero) {
  Registry registry;
  ASSERT_TRUE(registry.Register(NewLogDropsCollector()).ok());
  // Asking for the counter is enough to make the output known, so it is reported with 0 and not
  // left out.
  logging::DroppedRecordsCounter("collector-quiet");
  logging::DroppedRecordsCounter("collector-busy") += 5;

  auto families = registry.Gather();
  ASSERT_TRUE(families.ok()) << families.error().Text();
  EXPECT_EQ(DroppedFor(*families, "collector-quiet"), 0);
  EXPECT_EQ(DroppedFor(*families, "collector-busy"), 5);

  // The second Gather must return 5 + 2 = 7, which shows that counts are read at each gathering
  // and not fixed at registration.
  logging::DroppedRecordsCounter("collector-busy") += 2;
  families = registry.Gather();
  ASSERT_TRUE(families.ok());
  EXPECT_EQ(DroppedFor(*families, "collector-busy"), 7);
}

}  // namespace
}  // namespace tools::metrics
