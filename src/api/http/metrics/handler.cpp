#include "src/api/http/metrics/handler.hpp"

#include <charconv>
#include <cmath>

namespace file_storage::api::http::metrics {

std::string JSONNumber(double value) {
  if (!std::isfinite(value)) {
    // JSON has no such numbers; a figure that cannot be computed reads as none used.
    return "0";
  }
  char buf[64];
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof(buf), value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;  // 64 bytes hold any double in either form
  std::string text(buf, end);
  // "1e-07" -> "1e-7": one exponent digit is enough.
  const std::size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

void Handler::GetMetrics(tools::http::Exchange& ex) const {
  auto stats = metrics_.DoStats();
  if (!stats) {
    return rest_.ResponseError(ex, stats.error());
  }
  ex.Abort();
  ex.JSON(200, "{\"cpu\":" + JSONNumber(stats->Cpu) +
                   ",\"memory\":" + JSONNumber(static_cast<double>(stats->Memory)) + "}");
}

}  // namespace file_storage::api::http::metrics
