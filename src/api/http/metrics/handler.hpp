// The process-metrics endpoint: the service's own CPU and memory use in percent.
#pragma once

#include <memory>

#include "src/api/http/rest_service/rest_service.hpp"
#include "src/services/process_metrics/metrics_service.hpp"
#include "tools/http/exchange.hpp"

namespace file_storage::api::http::metrics {

class Handler {
 public:
  Handler(std::shared_ptr<services::MetricsService> metrics, std::shared_ptr<Service> rest)
      : metrics_(std::move(metrics)), rest_(std::move(rest)) {}

  // Answers 200 {"cpu": <percent>, "memory": <percent>}, or the error body when the process
  // cannot be read at all.
  void GetMetrics(tools::http::Exchange& ex) const;

 private:
  std::shared_ptr<services::MetricsService> metrics_;
  std::shared_ptr<Service> rest_;
};

// Stops the program with "is nil!" when a dependency is absent.
std::shared_ptr<Handler> NewHandler(std::shared_ptr<services::MetricsService> metrics,
                                    std::shared_ptr<Service> rest);

// The JSON number text of `value`: shortest decimals, exponent form only below 1e-6 or from
// 1e21 on ("0", "12.5", "1e-7").
std::string JSONNumber(double value);

}  // namespace file_storage::api::http::metrics
