// The standard process metrics of the Prometheus conventions, read from /proc at each scrape:
// CPU seconds, resident and virtual memory, open and maximum file descriptors, start time.
#pragma once

#include <memory>

#include "tools/metrics/collector.hpp"
#include "tools/metrics/procfs.hpp"

namespace tools::metrics {

// A value that cannot be read is left out of that scrape; the others are still reported.
std::shared_ptr<const Collector> NewProcessCollector(procfs::Proc proc = {});

}  // namespace tools::metrics
