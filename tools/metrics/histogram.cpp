/*
 * Sorts observations into buckets by binary search and turns the separate counts into cumulative
 * ones only in Fill, so an observation touches a single bucket. NewHistogramVec checks the bounds
 * first because the search needs them sorted.
 */
#include "tools/metrics/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tools/metrics/exemplar.hpp"

namespace tools::metrics {

Histogram::Histogram(const Shape& shape)
    : upper_bounds_(shape.upper_bounds),
      counts_(upper_bounds_->size() + 1, 0),
      exemplars_(upper_bounds_->size() + 1) {}

// With bounds 1, 2, 5, the value 2 gives index 1 and 7 gives index 3, the +Inf bucket. NaN goes
// there too; lower_bound would put it in bucket 0, as no bound compares less than NaN.
std::size_t Histogram::BucketOf(double value) const {
  if (std::isnan(value)) {
    return upper_bounds_->size();
  }
  // A value equal to a bound belongs to that bound's bucket ("less or equal").
  return static_cast<std::size_t>(
      std::lower_bound(upper_bounds_->begin(), upper_bounds_->end(), value) -
      upper_bounds_->begin());
}

void Histogram::Observe(double value) {
  // The bounds do not change after construction, so the search can run outside the lock.
  const std::size_t bucket = BucketOf(value);
  std::lock_guard lock(mu_);
  ++counts_[bucket];
  ++count_;
  sum_ += value;
}

void Histogram::ObserveWithCheckedExemplar(double value, const CheckedExemplar& exemplar) {
  const std::size_t bucket = BucketOf(value);
  std::lock_guard lock(mu_);
  ++counts_[bucket];
  ++count_;
  sum_ += value;
  KeepExemplar(exemplars_[bucket], exemplar, value);
}

void Histogram::Fill(Metric& out) const {
  out.buckets.resize(counts_.size());
  std::lock_guard lock(mu_);
  // Separate counts 2, 0, 3, 1 come out as 2, 2, 5, 6, and the last equals count_.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    cumulative += counts_[i];
    out.buckets[i].upper_bound =
        i < upper_bounds_->size() ? (*upper_bounds_)[i] : std::numeric_limits<double>::infinity();
    out.buckets[i].cumulative_count = cumulative;
    out.buckets[i].exemplar = exemplars_[i];
  }
  out.count = count_;
  out.sum = sum_;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> bounds;
  bounds.reserve(static_cast<std::size_t>(std::max(count, 0)));
  // Start 1, factor 2 and count 4 give 1, 2, 4, 8; a zero or negative count gives no bounds.
  for (double next = start; static_cast<int>(bounds.size()) < count; next *= factor) {
    bounds.push_back(next);
  }
  return bounds;
}

Result<std::shared_ptr<HistogramVec>> NewHistogramVec(Desc desc, std::vector<double> upper_bounds) {
  // Fill adds the +Inf bucket itself, and the finite check below would reject this bound if it
  // stayed.
  if (!upper_bounds.empty() && std::isinf(upper_bounds.back()) && upper_bounds.back() > 0) {
    upper_bounds.pop_back();
  }
  for (std::size_t i = 0; i < upper_bounds.size(); ++i) {
    if (!std::isfinite(upper_bounds[i]) || (i > 0 && !(upper_bounds[i - 1] < upper_bounds[i]))) {
      return Error("tools metrics NewHistogramVec upper bounds of " + desc.name +
                   " must be finite and strictly increasing");
    }
  }
  auto shape =
      Histogram::Shape{std::make_shared<const std::vector<double>>(std::move(upper_bounds))};
  return MakeMetricVec<Histogram>(std::move(desc), MetricType::kHistogram, std::move(shape),
                                  "tools metrics NewHistogramVec ValidateDesc failed");
}

}  // namespace tools::metrics
