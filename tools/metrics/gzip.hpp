// gzip compression of an answer body (zlib).
#pragma once

#include <string>
#include <string_view>

#include "tools/core/error.hpp"

namespace tools::metrics {

Result<std::string> GzipCompress(std::string_view data);

}  // namespace tools::metrics
