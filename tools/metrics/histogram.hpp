// Histograms with fixed upper bounds and one exemplar slot per bucket. Each series has its own
// mutex so a scrape sees count, sum and buckets that agree with each other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/metrics/exemplar.hpp"
#include "tools/metrics/metric_family.hpp"
#include "tools/metrics/metric_vec.hpp"

namespace tools::metrics {

class Histogram {
 public:
  // Strictly increasing finite upper bounds; the +Inf bucket is implicit.
  struct Shape {
    std::shared_ptr<const std::vector<double>> upper_bounds;
  };
  explicit Histogram(const Shape& shape);

  void Observe(double value);
  // Observes and keeps `exemplar` in the bucket the value fell into; invalid exemplar labels are
  // dropped and the value is observed plainly.
  void ObserveWithExemplar(double value, const Labels& exemplar) {
    ObserveWithCheckedExemplar(value, CheckExemplar(exemplar));
  }
  void ObserveWithCheckedExemplar(double value, const CheckedExemplar& exemplar);

  void Fill(Metric& out) const;

 private:
  std::size_t BucketOf(double value) const;

  std::shared_ptr<const std::vector<double>> upper_bounds_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative; the last one is +Inf
  std::vector<std::optional<Exemplar>> exemplars_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

using HistogramVec = MetricVec<Histogram>;

// `count` bounds starting at `start`, each `factor` times the one before.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

// A histogram partitioned by `desc.variable_labels` (desc.type is set to histogram). A final
// +Inf bound is dropped; other bounds must be finite and strictly increasing.
Result<std::shared_ptr<HistogramVec>> NewHistogramVec(Desc desc, std::vector<double> upper_bounds);

}  // namespace tools::metrics
