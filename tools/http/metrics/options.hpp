// Settings of the request-metrics factory and the options that change them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/metrics/collector.hpp"

namespace tools::http::metrics {

// Writes the exemplar labels for an observation made with the request context into `exemplar`;
// empty for none. `exemplar` holds the labels of an earlier request, whose storage is reused.
using ExemplarGetter = std::function<void(const tools::Context&, tools::metrics::Labels& exemplar)>;

struct Options {
  // Where metrics are registered and where the exposition handler reads from; by default one
  // new, empty registry.
  std::shared_ptr<tools::metrics::Registerer> registerer;
  std::shared_ptr<tools::metrics::Gatherer> gatherer;
  // Registered at creation; by default the process collector.
  std::vector<std::shared_ptr<const tools::metrics::Collector>> collectors;
  // After creation the registerer and gatherer become the process-wide defaults.
  bool make_registry_default = true;
  ExemplarGetter exemplar_getter;
  // Constant labels added to every metric registered through the factory.
  tools::metrics::Labels registerer_labels;
};

using Option = std::function<void(Options&)>;

// Adds the constant label "service" = `name`.
Option WithServiceName(std::string name);
// Each observation carries the exemplar "traceID" = the request's trace id (32 lowercase hex
// digits, zeros without a trace).
Option WithTraceIDExemplar();
// Registers `collector` too, beside the default ones.
Option WithCollector(std::shared_ptr<const tools::metrics::Collector> collector);

}  // namespace tools::http::metrics
