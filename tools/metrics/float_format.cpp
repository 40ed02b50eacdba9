#include "tools/metrics/float_format.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace tools::metrics {
namespace {

// Shortest round-trip digits of a finite, non-zero magnitude and the position of the decimal
// point relative to them (digits "15", point 0 means 0.15).
struct Digits {
  char buf[32];
  int count = 0;
  int point = 0;
};

Digits ShortestDigits(double magnitude) {
  char text[64];
  auto [end, ec] =
      std::to_chars(text, text + sizeof(text), magnitude, std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold a double in scientific form
  Digits d;
  const char* p = text;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') {
      d.buf[d.count++] = *p;
    }
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  d.point = exponent + 1;
  return d;
}

// The 'g' form with shortest digits: exponent form when the decimal exponent is below -4 or at
// least 6 (two exponent digits at least), plain decimals otherwise.
void AppendShortestG(std::string& out, double value) {
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) {
    out.push_back('0');
    return;
  }
  const Digits d = ShortestDigits(value);
  const int exponent = d.point - 1;
  if (exponent < -4 || exponent >= 6) {
    out.push_back(d.buf[0]);
    if (d.count > 1) {
      out.push_back('.');
      out.append(d.buf + 1, d.count - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) {
      out.push_back('0');
    }
    out.append(std::to_string(magnitude));
    return;
  }
  if (d.point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.buf, d.count);
    return;
  }
  for (int i = 0; i < d.point; ++i) {
    out.push_back(i < d.count ? d.buf[i] : '0');
  }
  if (d.count > d.point) {
    out.push_back('.');
    out.append(d.buf + d.point, d.count - d.point);
  }
}

bool AppendSpecial(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return true;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
    return true;
  }
  return false;
}

}  // namespace

void AppendTextFloat(std::string& out, double value) {
  if (!AppendSpecial(out, value)) {
    AppendShortestG(out, value == 0 ? 0.0 : value);
  }
}

void AppendOpenMetricsFloat(std::string& out, double value) {
  if (AppendSpecial(out, value)) {
    return;
  }
  const std::size_t start = out.size();
  AppendShortestG(out, value == 0 ? 0.0 : value);
  if (std::string_view(out).substr(start).find_first_of("e.") == std::string_view::npos) {
    out.append(".0");
  }
}

void AppendUint(std::string& out, std::uint64_t value) {
  char text[24];
  auto [end, ec] = std::to_chars(text, text + sizeof(text), value);
  (void)ec;
  out.append(text, end);
}

}  // namespace tools::metrics
