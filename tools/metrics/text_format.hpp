// Encoders of gathered families: the Prometheus text format 0.0.4 and OpenMetrics 1.0.0
// (the only one that carries exemplars; it ends with "# EOF").
#pragma once

#include <string>
#include <vector>

#include "tools/metrics/metric_family.hpp"

namespace tools::metrics {

void WriteText(std::string& out, const std::vector<MetricFamily>& families);
void WriteOpenMetrics(std::string& out, const std::vector<MetricFamily>& families);

}  // namespace tools::metrics
