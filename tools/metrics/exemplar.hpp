// Exemplar labels as OpenMetrics limits them: valid label names and at most 128 characters of
// names and values together.
#pragma once

#include <chrono>

#include "tools/metrics/metric_family.hpp"

namespace tools::metrics {

inline constexpr std::size_t kExemplarMaxRunes = 128;

bool IsValidExemplar(const Labels& labels);
Exemplar MakeExemplar(Labels labels, double value,
                      std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

}  // namespace tools::metrics
