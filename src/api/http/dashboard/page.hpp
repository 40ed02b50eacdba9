// The dashboard's page and its chart library, compiled into the binary.
#pragma once

#include <string_view>

namespace file_storage::api::http::dashboard {

// "index.html", "uPlot.iife.min.js" or "uPlot.min.css"; empty for an unknown name.
std::string_view PageFile(std::string_view name);

}  // namespace file_storage::api::http::dashboard
