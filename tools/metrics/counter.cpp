/*
 * Keeps a running total in an atomic and the latest exemplar under a mutex, so a plain increment
 * takes no lock.
 */
#include "tools/metrics/counter.hpp"

#include "tools/metrics/exemplar.hpp"

namespace tools::metrics {

void Counter::Add(double delta) {
  // NaN compares false with everything, so the negated test rejects it too.
  if (!(delta >= 0)) {
    return;
  }
  value_.fetch_add(delta, std::memory_order_relaxed);
}

void Counter::AddWithCheckedExemplar(double delta, const CheckedExemplar& exemplar) {
  // Tested here as well because Add reports nothing, and an ignored increment must not leave its
  // exemplar.
  if (!(delta >= 0)) {
    return;
  }
  Add(delta);
  if (!exemplar.valid) {
    return;
  }
  std::lock_guard lock(exemplar_mu_);
  KeepExemplar(exemplar_, exemplar, delta);
}

void Counter::Fill(Metric& out) const {
  out.value = Value();
  std::lock_guard lock(exemplar_mu_);
  out.exemplar = exemplar_;
}

Result<std::shared_ptr<CounterVec>> NewCounterVec(Desc desc) {
  return MakeMetricVec<Counter>(std::move(desc), MetricType::kCounter, Counter::Shape{},
                                "tools metrics NewCounterVec ValidateDesc failed");
}

}  // namespace tools::metrics
