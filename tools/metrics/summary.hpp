// Summaries without quantiles: a count and a sum of observations per series.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "tools/metrics/metric_family.hpp"
#include "tools/metrics/metric_vec.hpp"

namespace tools::metrics {

class Summary {
 public:
  struct Shape {};
  explicit Summary(const Shape& /*shape*/) {}

  void Observe(double value);
  void Fill(Metric& out) const;

 private:
  mutable std::mutex mu_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

using SummaryVec = MetricVec<Summary>;

// A summary partitioned by `desc.variable_labels` (desc.type is set to summary).
Result<std::shared_ptr<SummaryVec>> NewSummaryVec(Desc desc);

}  // namespace tools::metrics
