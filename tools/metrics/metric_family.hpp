// The gathered form of metrics: what collectors produce and the exposition encoders write.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kSummary };

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

using Labels = std::vector<LabelPair>;

// A sample that explains an observation (for example the trace it came from).
struct Exemplar {
  Labels labels;
  double value = 0;
  std::chrono::system_clock::time_point timestamp;
};

struct Bucket {
  double upper_bound = 0;
  std::uint64_t cumulative_count = 0;
  std::optional<Exemplar> exemplar;
};

// One series. Counters and gauges use `value` (and counters `exemplar`); histograms use
// `buckets` (ending with the +Inf bucket), `count` and `sum`; summaries `count` and `sum`.
struct Metric {
  Labels labels;
  double value = 0;
  std::optional<Exemplar> exemplar;
  std::vector<Bucket> buckets;
  std::uint64_t count = 0;
  double sum = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<Metric> metrics;
};

// What a collector promises to produce: registration refuses clashes between these.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<std::string> variable_labels;
  Labels const_labels;
};

}  // namespace tools::metrics
