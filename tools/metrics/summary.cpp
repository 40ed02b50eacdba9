/*
 * Keeps a running count and sum under one mutex, so that Fill copies out a pair no concurrent
 * Observe has half updated, and builds the labelled vector of such series.
 */
#include "tools/metrics/summary.hpp"

namespace tools::metrics {

void Summary::Observe(double value) {
  std::lock_guard lock(mu_);
  ++count_;
  sum_ += value;
}

void Summary::Fill(Metric& out) const {
  std::lock_guard lock(mu_);
  out.count = count_;
  out.sum = sum_;
}

Result<std::shared_ptr<SummaryVec>> NewSummaryVec(Desc desc) {
  return MakeMetricVec<Summary>(std::move(desc), MetricType::kSummary, Summary::Shape{},
                                "tools metrics NewSummaryVec ValidateDesc failed");
}

}  // namespace tools::metrics
