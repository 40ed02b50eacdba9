// The label values of a request observation, folded into small fixed sets so that what clients
// send cannot grow the number of series.
#pragma once

#include <cstdint>
#include <string_view>

#include "tools/http/request.hpp"

namespace tools::http::metrics {

// The lower-case method for the standard methods written all upper or all lower case,
// "unknown" for anything else.
std::string_view MethodLabel(std::string_view method);
// "100".."599" as decimal text, "200" for 0, "unknown" otherwise. The text lives in `buf`.
std::string_view CodeLabel(int status, char (&buf)[4]);
// Bytes of the request's metadata: URL, method, protocol, header names and values, host and
// the declared content length. The body is not read.
std::uint64_t ApproximateRequestSize(const Request& request);

}  // namespace tools::http::metrics
