// Exemplar labels as OpenMetrics limits them: valid label names and at most 128 characters of
// names and values together.
#pragma once

#include <chrono>
#include <optional>

#include "tools/metrics/metric_family.hpp"

namespace tools::metrics {

inline constexpr std::size_t kExemplarMaxRunes = 128;

bool IsValidExemplar(const Labels& labels);

// Exemplar labels checked once and stamped with the time of their event, so that one event
// kept in several series (a request's duration and its count) is checked and stamped once.
struct CheckedExemplar {
  const Labels& labels;
  bool valid;
  std::chrono::system_clock::time_point taken;
};
// Checks `labels` and stamps them now; an invalid exemplar is not stamped.
CheckedExemplar CheckExemplar(const Labels& labels);

// Makes `slot` hold `exemplar` with `value`. The storage of the exemplar it held before is
// reused: keeping one exemplar per observation allocates nothing once its labels have been as
// long before. An invalid exemplar leaves `slot` as it is.
void KeepExemplar(std::optional<Exemplar>& slot, const CheckedExemplar& exemplar, double value);

}  // namespace tools::metrics
