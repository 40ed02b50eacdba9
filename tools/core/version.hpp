// The program version, stored once by the entry point and read by every part.
#pragma once

#include <string>
#include <string_view>

namespace tools {

void SetVersion(std::string_view version);
// The stored version, or "1.0.0" when none was stored.
std::string GetVersion();

}  // namespace tools
