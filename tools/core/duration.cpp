#include "tools/core/duration.hpp"

#include <cstdint>

namespace tools {
namespace {

// Appends v / 10^prec with the fraction's trailing zeros (and a bare point) removed.
void AppendFixed(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t pow = 1;
  for (int i = 0; i < prec; ++i)
    pow *= 10;
  out += std::to_string(v / pow);
  std::uint64_t frac = v % pow;
  if (frac == 0)
    return;
  std::string digits = std::to_string(frac);
  digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0')
    digits.pop_back();
  out.push_back('.');
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0)
    return "0s";
  std::string out;
  // Work on the magnitude as unsigned so that the most negative value does not overflow.
  std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  if (n < 0)
    out.push_back('-');
  if (u < 1'000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    AppendFixed(out, u, 3);
    out += "µs";
  } else if (u < 1'000'000'000) {
    AppendFixed(out, u, 6);
    out += "ms";
  } else {
    constexpr std::uint64_t kSecond = 1'000'000'000;
    std::uint64_t hours = u / (3600 * kSecond);
    std::uint64_t minutes = (u / (60 * kSecond)) % 60;
    std::uint64_t rest = u % (60 * kSecond);
    if (hours > 0)
      out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0)
      out += std::to_string(minutes) + "m";
    AppendFixed(out, rest, 9);
    out += "s";
  }
  return out;
}

}  // namespace tools
