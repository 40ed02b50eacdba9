// Number texts of the exposition formats. Scrapers and dashboards compare these texts, so they
// follow the shortest round-trip form the Prometheus reference encoders write.
#pragma once

#include <cstdint>
#include <string>

namespace tools::metrics {

// Sample values of the text format 0.0.4: "1", "0.5", "1e+06", "NaN", "+Inf", "-Inf".
void AppendTextFloat(std::string& out, double value);
// Sample values of OpenMetrics: like the text format, but an integral value keeps a decimal
// point ("1.0", "2.0", "1e+06").
void AppendOpenMetricsFloat(std::string& out, double value);
void AppendUint(std::string& out, std::uint64_t value);

}  // namespace tools::metrics
