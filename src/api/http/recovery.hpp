// The answer to a request whose handler failed unexpectedly.
#pragma once

#include <string>

#include "tools/http/exchange.hpp"

namespace file_storage::api::http {

// Stops the chain and answers 500 {"Message":"internal server error"}.
void Recovery(tools::http::Exchange& ex, const std::string& failure);

}  // namespace file_storage::api::http
