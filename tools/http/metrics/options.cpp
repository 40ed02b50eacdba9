/*
 * Builds closures that edit an Options record; nothing changes until one is applied, and captured
 * arguments stay in the closure, so one option can serve several records.
 */
#include "tools/http/metrics/options.hpp"

#include <algorithm>

#include "tools/tracing/trace_context.hpp"

namespace tools::http::metrics {

Option WithServiceName(std::string name) {
  return [name = std::move(name)](Options& o) {
    auto& labels = o.registerer_labels;
    auto it = std::find_if(labels.begin(), labels.end(),
                           [](const tools::metrics::LabelPair& p) { return p.name == "service"; });
    // An existing "service" label is overwritten, so applying "a" and then "b" leaves one label,
    // "b".
    if (it != labels.end()) {
      it->value = name;
    } else {
      labels.push_back({"service", name});
    }
  };
}

Option WithTraceIDExemplar() {
  return [](Options& o) {
    o.exemplar_getter = [](const tools::Context& ctx, tools::metrics::Labels& exemplar) {
      // Keeps the first label's string for reuse and drops any others left from an earlier
      // request.
      exemplar.resize(1);
      exemplar[0].name = "traceID";
      tools::tracing::AssignTraceIdHexFromContext(ctx, exemplar[0].value);
    };
  };
}

Option WithCollector(std::shared_ptr<const tools::metrics::Collector> collector) {
  return [collector = std::move(collector)](Options& o) { o.collectors.push_back(collector); };
}

}  // namespace tools::http::metrics
