/*
 * Exposes the logger's per-output drop counts as one counter family with an `output` label. The
 * collector keeps no state: each Collect call reads the counts afresh from the logger, so the
 * registry sees whatever they are at that moment.
 */
#include "tools/metrics/log_drops_collector.hpp"

#include "tools/logging/dropped_records.hpp"

namespace tools::metrics {
namespace {

constexpr const char* kHelp = "Log records dropped because their output could not keep up.";

class LogDropsCollector final : public Collector {
 public:
  std::vector<Desc> Describe() const override {
    return {Desc{kLogRecordsDroppedName, kHelp, MetricType::kCounter, {"output"}, {}}};
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    std::vector<logging::DroppedRecords> counts = logging::DroppedRecordCounts();
    // With no counts the family is left out entirely, rather than written with a header and no
    // series.
    if (counts.empty())
      return;
    MetricFamily family{kLogRecordsDroppedName, kHelp, MetricType::kCounter, {}};
    for (const auto& c : counts) {
      Metric& metric = family.metrics.emplace_back();
      metric.labels = {{"output", c.output}};
      metric.value = static_cast<double>(c.count);
    }
    out.push_back(std::move(family));
  }
};

}  // namespace

std::shared_ptr<const Collector> NewLogDropsCollector() {
  return std::make_shared<LogDropsCollector>();
}

}  // namespace tools::metrics
