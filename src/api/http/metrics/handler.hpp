// The process-metrics endpoint: the service's own CPU and memory use in percent.
#pragma once

#include <memory>

#include "src/api/http/rest_service/rest_service.hpp"
#include "src/services/process_metrics/metrics_service.hpp"
#include "tools/http/exchange.hpp"

namespace file_storage::api::http::metrics {

class Handler {
 public:
  // Both must outlive the handler.
  Handler(services::MetricsService& metrics, const Service& rest)
      : metrics_(metrics), rest_(rest) {}

  // Answers 200 {"cpu": <percent>, "memory": <percent>}, or the error body when the process
  // cannot be read at all.
  void GetMetrics(tools::http::Exchange& ex) const;

 private:
  services::MetricsService& metrics_;
  const Service& rest_;
};

// The JSON number text of `value`: shortest decimals, exponent form only below 1e-6 or from
// 1e21 on ("0", "12.5", "1e-7").
std::string JSONNumber(double value);

}  // namespace file_storage::api::http::metrics
