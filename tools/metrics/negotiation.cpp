/*
 * Parses the Accept and Accept-Encoding headers of a scrape and picks the response format from
 * them. Both go through ParseList, which splits a header into entries with a quality and an
 * optional version. NegotiateFormat ranks those entries and takes the first it can serve, while
 * GzipAccepted only looks for a gzip entry that is not refused.
 */
#include "tools/metrics/negotiation.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

namespace tools::metrics {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // std::tolower is undefined for negative values other than EOF, hence the cast of a possibly
    // signed char.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// One entry of an Accept or Accept-Encoding list: "value;param=x;q=0.5".
struct Entry {
  // Both views point into the parsed header, so an entry must not outlive it.
  std::string_view value;
  std::string_view version;
  double q = 1;
};

// Splits at commas, then at semicolons. "text/plain;version=0.0.4;q=0.5,
// application/openmetrics-text" gives two entries: the first with version "0.0.4" and q 0.5, the
// second with no version and the default q of 1.
std::vector<Entry> ParseList(std::string_view header) {
  std::vector<Entry> entries;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    Entry e;
    const auto semi = item.find(';');
    e.value = Trim(item.substr(0, semi));
    std::string_view params =
        semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
    while (!params.empty()) {
      const auto next = params.find(';');
      std::string_view param = params.substr(0, next);
      params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
      const auto eq = param.find('=');
      if (eq == std::string_view::npos) {
        continue;
      }
      std::string_view key = Trim(param.substr(0, eq));
      std::string_view val = Trim(param.substr(eq + 1));
      if (EqualsNoCase(key, "q")) {
        // std::from_chars for double stops at the first character that is not part of a number.
        double q = 0;
        // A value that does not parse leaves q at its default of 1.
        if (std::from_chars(val.data(), val.data() + val.size(), q).ec == std::errc()) {
          e.q = q;
        }
      } else if (EqualsNoCase(key, "version")) {
        e.version = val;
      }
    }
    // Stray commas, as in "gzip,,br", produce empty items that are dropped here.
    if (!e.value.empty()) {
      entries.push_back(e);
    }
  }
  return entries;
}

}  // namespace

ExpositionFormat NegotiateFormat(std::string_view accept) {
  auto entries = ParseList(accept);
  // The sort has to be stable so that entries of equal quality keep the order the client listed
  // them in.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.q > b.q; });
  for (const Entry& e : entries) {
    // A quality of 0 means the client refuses this type.
    if (e.q <= 0) {
      continue;
    }
    if (EqualsNoCase(e.value, "text/plain") && (e.version.empty() || e.version == "0.0.4")) {
      return ExpositionFormat::kText;
    }
    // An entry with any other version matches nothing here, and the search goes on to the next
    // one.
    if (EqualsNoCase(e.value, "application/openmetrics-text")) {
      if (e.version == "1.0.0") {
        return ExpositionFormat::kOpenMetrics_1_0_0;
      }
      if (e.version.empty() || e.version == "0.0.1") {
        return ExpositionFormat::kOpenMetrics_0_0_1;
      }
    }
  }
  return ExpositionFormat::kText;
}

std::string_view ContentType(ExpositionFormat format) {
  switch (format) {
    case ExpositionFormat::kOpenMetrics_0_0_1:
      return "application/openmetrics-text; version=0.0.1; charset=utf-8";
    case ExpositionFormat::kOpenMetrics_1_0_0:
      return "application/openmetrics-text; version=1.0.0; charset=utf-8";
    // The text type is returned after the switch, so the function has a result on every path.
    case ExpositionFormat::kText:
      break;
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

bool GzipAccepted(std::string_view accept_encoding) {
  for (const Entry& e : ParseList(accept_encoding)) {
    if (EqualsNoCase(e.value, "gzip") && e.q > 0) {
      return true;
    }
  }
  return false;
}

}  // namespace tools::metrics
