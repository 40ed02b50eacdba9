/*
 * Encodes metric families as text by appending to the caller's string, which is not cleared first.
 * Both public writers walk the families in order and hand each to WriteFamily with a Flavor; it
 * writes the HELP and TYPE lines and then the samples through a SampleWriter. The Flavor travels
 * down to the escaping and number helpers, so both formats share one path and differ only where it
 * is tested.
 */
#include "tools/metrics/text_format.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

#include "tools/metrics/float_format.hpp"

namespace tools::metrics {
namespace {

enum class Flavor { kText, kOpenMetrics };

// Help texts escape backslash and newline (and the double quote in OpenMetrics); label values
// escape all three in both formats.
void AppendEscaped(std::string& out, std::string_view text, bool escape_quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '"':
        out.append(escape_quote ? "\\\"" : "\"");
        break;
      default:
        out.push_back(c);
    }
  }
}

void AppendFloat(std::string& out, double value, Flavor flavor) {
  if (flavor == Flavor::kText) {
    AppendTextFloat(out, value);
  } else {
    AppendOpenMetricsFloat(out, value);
  }
}

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kSummary:
      return "summary";
  }
  return "unknown";
}

// `{a="1",b="2",le="0.1"}`, or nothing when there is no label at all.
void AppendLabels(std::string& out, const Labels& labels, std::string_view extra_name,
                  const double* extra_value, Flavor flavor) {
  // A null extra_value, not an empty extra_name, means that there is no extra label.
  if (labels.empty() && extra_value == nullptr) {
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& pair : labels) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    out.append(pair.name);
    out.append("=\"");
    AppendEscaped(out, pair.value, true);
    out.push_back('"');
  }
  if (extra_value != nullptr) {
    if (!first) {
      out.push_back(',');
    }
    out.append(extra_name);
    out.append("=\"");
    AppendFloat(out, *extra_value, flavor);
    out.push_back('"');
  }
  out.push_back('}');
}

// Seconds since the epoch written from the integer parts ("1765800000.123"), so no float
// rounding shows up in the text.
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point at) {
  // Rounding the seconds down keeps nanos within 0 to 999999999, which the fraction below relies
  // on.
  const auto since = at.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  if (seconds.count() < 0) {
    out.push_back('-');
  }
  AppendUint(out,
             static_cast<std::uint64_t>(seconds.count() < 0 ? -seconds.count() : seconds.count()));
  if (nanos == 0) {
    return;
  }
  // Adding 1000000000 and cutting the leading 1 pads to nine digits: 5000000 gives 1005000000,
  // then 005000000, and without its trailing zeros 005. Some digit is non-zero here, since zero
  // nanos returned above.
  std::string fraction = std::to_string(1000000000 + nanos).substr(1);
  fraction.erase(fraction.find_last_not_of('0') + 1);
  out.push_back('.');
  out.append(fraction);
}

void AppendExemplar(std::string& out, const Exemplar& e) {
  out.append(" # ");
  AppendLabels(out, e.labels, {}, nullptr, Flavor::kOpenMetrics);
  // AppendLabels writes nothing for an empty set, but an exemplar needs its braces even then.
  if (e.labels.empty()) {
    out.append("{}");
  }
  out.push_back(' ');
  AppendOpenMetricsFloat(out, e.value);
  out.push_back(' ');
  AppendTimestamp(out, e.timestamp);
}

// Writes one sample line per Float or Count call: Start puts the name, labels and a space, the
// caller the value, End the optional exemplar and the newline. It holds a reference and a view, so
// the output string and the name must outlive it.
struct SampleWriter {
  std::string& out;
  Flavor flavor;
  std::string_view name;

  void Start(std::string_view suffix, const Metric& m, const double* le = nullptr) {
    out.append(name);
    out.append(suffix);
    AppendLabels(out, m.labels, "le", le, flavor);
    out.push_back(' ');
  }
  void End(const std::optional<Exemplar>& exemplar) {
    // The text format has no place for exemplars, so they are dropped there.
    if (flavor == Flavor::kOpenMetrics && exemplar) {
      AppendExemplar(out, *exemplar);
    }
    out.push_back('\n');
  }
  void Float(std::string_view suffix, const Metric& m, double value,
             const std::optional<Exemplar>& exemplar = std::nullopt) {
    Start(suffix, m);
    AppendFloat(out, value, flavor);
    End(exemplar);
  }
  // Counts are integers in OpenMetrics and plain sample values in the text format.
  void Count(std::string_view suffix, const Metric& m, std::uint64_t count,
             const double* le = nullptr, const std::optional<Exemplar>& exemplar = std::nullopt) {
    Start(suffix, m, le);
    if (flavor == Flavor::kOpenMetrics) {
      AppendUint(out, count);
    } else {
      AppendTextFloat(out, static_cast<double>(count));
    }
    End(exemplar);
  }
};

void WriteFamily(std::string& out, const MetricFamily& family, Flavor flavor) {
  std::string_view name = family.name;
  // OpenMetrics names a counter family without _total and its samples with it: requests_total is
  // declared as requests here and sampled as requests_total below. A counter already named
  // requests also gets requests_total samples.
  if (flavor == Flavor::kOpenMetrics && family.type == MetricType::kCounter &&
      name.ends_with("_total")) {
    name.remove_suffix(6);
  }
  out.append("# HELP ");
  out.append(name);
  out.push_back(' ');
  AppendEscaped(out, family.help, flavor == Flavor::kOpenMetrics);
  out.append("\n# TYPE ");
  out.append(name);
  out.push_back(' ');
  out.append(TypeName(family.type));
  out.push_back('\n');

  SampleWriter w{out, flavor, name};
  for (const Metric& m : family.metrics) {
    switch (family.type) {
      case MetricType::kCounter:
        w.Float(flavor == Flavor::kOpenMetrics ? "_total" : "", m, m.value, m.exemplar);
        break;
      case MetricType::kGauge:
        w.Float("", m, m.value);
        break;
      case MetricType::kHistogram: {
        bool inf_seen = false;
        for (const Bucket& b : m.buckets) {
          w.Count("_bucket", m, b.cumulative_count, &b.upper_bound, b.exemplar);
          inf_seen = inf_seen || (std::isinf(b.upper_bound) && b.upper_bound > 0);
        }
        // A histogram has to end with a +Inf bucket equal to its count. With bucket 0.1 at 3,
        // bucket 1 at 5 and a count of 7, this adds a last bucket of 7; a +Inf bucket that was
        // given is not repeated.
        if (!inf_seen) {
          const double inf = std::numeric_limits<double>::infinity();
          w.Count("_bucket", m, m.count, &inf);
        }
        w.Float("_sum", m, m.sum);
        w.Count("_count", m, m.count);
        break;
      }
      case MetricType::kSummary:
        w.Float("_sum", m, m.sum);
        w.Count("_count", m, m.count);
        break;
    }
  }
}

}  // namespace

void WriteText(std::string& out, const std::vector<MetricFamily>& families) {
  for (const auto& family : families) {
    WriteFamily(out, family, Flavor::kText);
  }
}

void WriteOpenMetrics(std::string& out, const std::vector<MetricFamily>& families) {
  for (const auto& family : families) {
    WriteFamily(out, family, Flavor::kOpenMetrics);
  }
  // The end marker goes out once, even with no families, so nothing may be appended after it.
  out.append("# EOF\n");
}

}  // namespace tools::metrics
