// Monotonic counters, optionally remembering the exemplar of the latest increment.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "tools/metrics/exemplar.hpp"
#include "tools/metrics/metric_family.hpp"
#include "tools/metrics/metric_vec.hpp"

namespace tools::metrics {

class Counter {
 public:
  struct Shape {};
  explicit Counter(const Shape& /*shape*/) {}

  void Inc() { Add(1); }
  // Counters only go up: negative and NaN increments are ignored.
  void Add(double delta);
  // Adds and keeps `exemplar` as the latest one; invalid exemplar labels are dropped and the
  // increment is counted plainly.
  void AddWithExemplar(double delta, const Labels& exemplar) {
    AddWithCheckedExemplar(delta, CheckExemplar(exemplar));
  }
  void AddWithCheckedExemplar(double delta, const CheckedExemplar& exemplar);
  double Value() const { return value_.load(std::memory_order_relaxed); }

  void Fill(Metric& out) const;

 private:
  std::atomic<double> value_{0};
  mutable std::mutex exemplar_mu_;
  std::optional<Exemplar> exemplar_;
};

using CounterVec = MetricVec<Counter>;

// A counter partitioned by `desc.variable_labels` (desc.type is set to counter).
Result<std::shared_ptr<CounterVec>> NewCounterVec(Desc desc);

}  // namespace tools::metrics
