/*
 * Checks the text FormatDuration gives for a table of durations, zero and negative ones included.
 */
#include "tools/core/duration.hpp"

#include <gtest/gtest.h>

namespace tools {
namespace {

using namespace std::chrono;

TEST(FormatDuration, Table) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Units above the leading one stay out, zero units below it are kept: 60s gives "1m0s", 1h gives
  // "1h0m0s".
  const Case cases[] = {
      {0ns, "0s"},   {850ns, "850ns"},   {1500ns, "1.5µs"},          {12345678ns, "12.345678ms"},
      {1s, "1s"},    {15s, "15s"},       {2min + 3500ms, "2m3.5s"},  {1h, "1h0m0s"},
      {60s, "1m0s"}, {-1500ms, "-1.5s"}, {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

}  // namespace
}  // namespace tools
