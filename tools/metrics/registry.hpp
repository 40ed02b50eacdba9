// The metric store: collectors register once, scrapes gather everything in a stable order.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/metrics/collector.hpp"

namespace tools::metrics {

class Registry final : public Registerer, public Gatherer {
 public:
  // Refuses invalid descriptions and metric names another collector already produces.
  Status Register(std::shared_ptr<const Collector> collector) override;
  // Fails when a collector produced something it did not describe or a series twice.
  Result<std::vector<MetricFamily>> Gather() const override;

 private:
  struct Entry {
    std::shared_ptr<const Collector> collector;
    std::vector<Desc> descs;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::set<std::string, std::less<>> names_;
};

// A registerer that adds `const_labels` to every metric registered through it.
std::shared_ptr<Registerer> WrapRegistererWith(Labels const_labels,
                                               std::shared_ptr<Registerer> inner);

// The process-wide default registerer and gatherer (an empty registry until replaced).
std::shared_ptr<Registerer> DefaultRegisterer();
std::shared_ptr<Gatherer> DefaultGatherer();
void SetDefaultRegistry(std::shared_ptr<Registerer> registerer, std::shared_ptr<Gatherer> gatherer);

}  // namespace tools::metrics
