/*
 * Checks metric and label names character by character and validates whole descriptions with those
 * checks. ValidateDesc tests the metric name first, then runs variable and constant labels through
 * one shared check, and returns the first error it meets.
 */
#include "tools/metrics/names.hpp"

#include <set>
#include <string>

namespace tools::metrics {
namespace {

// Explicit ranges keep the test to ASCII, whatever the locale.
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit is allowed except in first place: "x2" passes and "2x" does not. Colons are accepted
    // here but not in label names.
    if (!(IsAsciiLetter(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c)))) {
      return false;
    }
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAsciiLetter(c) || c == '_' || (i > 0 && IsDigit(c)))) {
      return false;
    }
  }
  return true;
}

Status ValidateDesc(const Desc& desc) {
  if (!IsValidMetricName(desc.name)) {
    return Error("tools metrics ValidateDesc invalid metric name \"" + desc.name + "\"");
  }
  // One set covers both kinds of label, so a constant label repeating a variable one counts as a
  // duplicate. The views stay valid because `desc` outlives the set.
  std::set<std::string_view> seen;
  auto check = [&](std::string_view label) -> Status {
    const bool reserved = (desc.type == MetricType::kHistogram && label == "le") ||
                          (desc.type == MetricType::kSummary && label == "quantile");
    if (!IsValidLabelName(label) || reserved) {
      return Error("tools metrics ValidateDesc invalid label name \"" + std::string(label) +
                   "\" of " + desc.name);
    }
    if (!seen.insert(label).second) {
      return Error("tools metrics ValidateDesc duplicate label name \"" + std::string(label) +
                   "\" of " + desc.name);
    }
    return Ok();
  };
  for (const auto& label : desc.variable_labels) {
    if (auto s = check(label); !s) {
      return s;
    }
  }
  for (const auto& pair : desc.const_labels) {
    if (auto s = check(pair.name); !s) {
      return s;
    }
  }
  return Ok();
}

}  // namespace tools::metrics
