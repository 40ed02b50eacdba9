// The compact duration form used in log texts: "0s", "850ns", "1.5µs", "12.345678ms", "2m3.5s",
// "1h0m0s".
#pragma once

#include <chrono>
#include <string>

namespace tools {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tools
