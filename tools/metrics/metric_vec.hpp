// A metric partitioned by label values: one series per combination of values, created on first
// use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/metrics/collector.hpp"
#include "tools/metrics/label_values_map.hpp"
#include "tools/metrics/names.hpp"

namespace tools::metrics {

// `Series` offers a constructor from `typename Series::Shape` and `void Fill(Metric&) const`.
template <class Series>
class MetricVec final : public Collector {
 public:
  using Shape = typename Series::Shape;

  // Works out once the order in which Collect writes the variable labels, sorted by name, while
  // callers keep passing values in declaration order. With variable labels {"path", "code"} the
  // indices start as {0, 1} and sort to {1, 0}, so "code" is written before "path".
  MetricVec(Desc desc, Shape shape) : desc_(std::move(desc)), shape_(std::move(shape)) {
    label_order_.resize(desc_.variable_labels.size());
    std::iota(label_order_.begin(), label_order_.end(), std::size_t{0});
    std::sort(label_order_.begin(), label_order_.end(), [this](std::size_t a, std::size_t b) {
      return desc_.variable_labels[a] < desc_.variable_labels[b];
    });
  }

  // The series for `values` (one per variable label, in declaration order).
  Result<Series*> WithLabelValues(std::span<const std::string_view> values) {
    // Values are matched to names by position alone, so a wrong count is refused here; Collect
    // later indexes `values` with every entry of label_order_.
    if (values.size() != desc_.variable_labels.size()) {
      return Error("tools metrics MetricVec WithLabelValues inconsistent label cardinality for " +
                   desc_.name);
    }
    // The factory builds a series from the shared shape_, so all series of one vec are configured
    // alike.
    return &series_.FindOrMake(values, [this] { return Series(shape_); });
  }
  Result<Series*> WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }

  const Desc& desc() const { return desc_; }

  std::vector<Desc> Describe() const override { return {desc_}; }

  // Turns each stored series into a Metric: its labels come from the stored values, its numbers
  // from Series::Fill.
  void Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily family{desc_.name, desc_.help, desc_.type, {}};
    series_.ForEach([&](const std::vector<std::string>& values, const Series& series) {
      Metric& m = family.metrics.emplace_back();
      m.labels.reserve(label_order_.size() + desc_.const_labels.size());
      // The same index picks the name and its value, which keeps the pairs together although the
      // order differs from the declaration.
      for (std::size_t i : label_order_) {
        m.labels.push_back({desc_.variable_labels[i], values[i]});
      }
      series.Fill(m);
    });
    // A vec whose series have not been used yet adds nothing to the scrape.
    if (family.metrics.empty()) {
      return;
    }
    // Constant labels may belong anywhere among the variable ones, so the joined list is sorted
    // again. Without them the order from label_order_ already holds and the sort is skipped.
    if (!desc_.const_labels.empty()) {
      for (Metric& m : family.metrics) {
        m.labels.insert(m.labels.end(), desc_.const_labels.begin(), desc_.const_labels.end());
        std::sort(m.labels.begin(), m.labels.end(),
                  [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
      }
    }
    out.push_back(std::move(family));
  }

 private:
  Desc desc_;
  Shape shape_;
  std::vector<std::size_t> label_order_;
  LabelValuesMap<Series> series_;
};

// A validated vec of `type`; `failed` is the message that wraps a validation error.
template <class Series>
Result<std::shared_ptr<MetricVec<Series>>> MakeMetricVec(Desc desc, MetricType type,
                                                         typename Series::Shape shape,
                                                         std::string failed) {
  // The type must be set before validation, because which label names are reserved depends on it:
  // "le" is refused for a histogram but accepted for a counter.
  desc.type = type;
  if (auto s = ValidateDesc(desc); !s) {
    return Wrap(s.error(), std::move(failed));
  }
  return std::make_shared<MetricVec<Series>>(std::move(desc), std::move(shape));
}

}  // namespace tools::metrics
