// Validity of metric and label names as the exposition formats define them.
#pragma once

#include <string_view>

#include "tools/core/error.hpp"
#include "tools/metrics/metric_family.hpp"

namespace tools::metrics {

bool IsValidMetricName(std::string_view name);
// Label names starting with "__" are reserved for the scraper.
bool IsValidLabelName(std::string_view name);
// Names, label names and their uniqueness ("le" and "quantile" belong to histograms and
// summaries).
Status ValidateDesc(const Desc& desc);

}  // namespace tools::metrics
