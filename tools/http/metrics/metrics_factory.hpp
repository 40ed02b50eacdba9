// Request metrics of the HTTP server: a middleware that observes every request in four metrics
// (count, duration, request and response size, labelled by method, status and matched route
// pattern) and the handler that exposes everything registered in the Prometheus formats.
#pragma once

#include <memory>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/http/exchange.hpp"
#include "tools/http/metrics/options.hpp"

namespace tools::http::metrics {

inline constexpr std::string_view kRequestsTotalName = "http_requests_total";
inline constexpr std::string_view kRequestDurationName = "http_request_duration_seconds";
inline constexpr std::string_view kRequestSizeName = "http_request_size_bytes";
inline constexpr std::string_view kResponseSizeName = "http_response_size_bytes";

class MetricsFactory {
 public:
  // Applies `options` over the defaults and registers the collectors. Fails when a collector
  // cannot be registered.
  static Result<std::shared_ptr<MetricsFactory>> New(const std::vector<Option>& options = {});

  // Registers the four request metrics (so it can be created once per registerer). The count
  // and the duration carry the exemplar of the options; the time is taken around the handlers
  // after this middleware.
  Result<HandlerFunc> RequestMetrics() const;
  // The exposition handler over the gatherer: text format, or OpenMetrics when the "Accept"
  // header asks for it, gzip when "Accept-Encoding" allows it.
  Result<HandlerFunc> Metrics() const;

  const Options& options() const { return options_; }

 private:
  explicit MetricsFactory(Options options) : options_(std::move(options)) {}

  Options options_;
};

}  // namespace tools::http::metrics
