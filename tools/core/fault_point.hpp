// Named points where crash tests stop the process: with FS_FAULT_POINT set to a point's name, the
// thread that reaches it reports so on standard error and waits there until the process is
// killed. Without the variable a point costs one comparison.
#pragma once

#include <string_view>

namespace tools {

void FaultPoint(std::string_view name);

}  // namespace tools
