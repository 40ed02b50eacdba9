// Exemplar labels as OpenMetrics limits them: valid label names and at most 128 characters of
// names and values together.
#pragma once

#include <optional>

#include "tools/metrics/metric_family.hpp"

namespace tools::metrics {

inline constexpr std::size_t kExemplarMaxRunes = 128;

bool IsValidExemplar(const Labels& labels);
// Makes `slot` hold the exemplar of `labels` and `value`, taken now. The storage of the exemplar
// it held before is reused: keeping one exemplar per observation allocates nothing once its
// labels have been as long before.
void KeepExemplar(std::optional<Exemplar>& slot, const Labels& labels, double value);

}  // namespace tools::metrics
