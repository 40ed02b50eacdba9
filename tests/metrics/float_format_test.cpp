/*
 * Pins the number formatting of the two exposition formats, where each case runs one double
 * through both append functions and compares the exact text.
 */
#include "tools/metrics/float_format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tools::metrics {
namespace {

// The two texts differ only where the plain form has neither a point nor an exponent: OpenMetrics
// then adds ".0", so 123456 becomes 123456.0 while 1e+06 stays.
struct FloatCase {
  double value;
  const char* text;
  const char* open_metrics;
};

TEST(FloatFormat, ShortestFormsOfBothFormats) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {0, "0", "0.0"},
      {-0.0, "0", "0.0"},
      {1, "1", "1.0"},
      {-1, "-1", "-1.0"},
      {2, "2", "2.0"},
      {0.5, "0.5", "0.5"},
      {0.15, "0.15", "0.15"},
      {0.50625, "0.50625", "0.50625"},
      {123456, "123456", "123456.0"},
      {1e6, "1e+06", "1e+06"},
      {1234567, "1.234567e+06", "1.234567e+06"},
      {1.7659e9, "1.7659e+09", "1.7659e+09"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001234, "1.234e-05", "1.234e-05"},
      {1e21, "1e+21", "1e+21"},
      {1e-300, "1e-300", "1e-300"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {inf, "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf"},
  };
  // Plain notation covers 0.0001 and 123456; 0.00001234 and 1e6 already take an exponent of at
  // least two digits. Negative zero loses its sign.
  for (const auto& c : cases) {
    std::string text;
    AppendTextFloat(text, c.value);
    EXPECT_EQ(text, c.text) << c.text;
    std::string om;
    AppendOpenMetricsFloat(om, c.value);
    EXPECT_EQ(om, c.open_metrics) << c.open_metrics;
  }
}

TEST(FloatFormat, Uint) {
  std::string out;
  // The largest 64-bit value, which a detour through double or a signed type would change.
  AppendUint(out, 18446744073709551615ULL);
  EXPECT_EQ(out, "18446744073709551615");
}

}  // namespace
}  // namespace tools::metrics
