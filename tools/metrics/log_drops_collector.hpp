// The counter of log records each log output dropped because it could not keep up
// (`log_records_dropped_total{output=...}`), read from the logger's process-wide counts.
#pragma once

#include <memory>

#include "tools/metrics/collector.hpp"

namespace tools::metrics {

inline constexpr const char* kLogRecordsDroppedName = "log_records_dropped_total";

std::shared_ptr<const Collector> NewLogDropsCollector();

}  // namespace tools::metrics
