// The three roles of the metric store: collectors produce families, a registerer accepts
// collectors, a gatherer reads everything registered.
#pragma once

#include <memory>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/metrics/metric_family.hpp"

namespace tools::metrics {

class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  // Appends one family per described metric that currently has series. Must be safe to call
  // while other threads observe.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

class Registerer {
 public:
  virtual ~Registerer() = default;
  virtual Status Register(std::shared_ptr<const Collector> collector) = 0;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Every family with at least one series, sorted by name, series sorted by label values.
  virtual Result<std::vector<MetricFamily>> Gather() const = 0;
};

}  // namespace tools::metrics
