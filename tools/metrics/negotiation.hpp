// Content negotiation of a scrape: which exposition format the "Accept" header asks for and
// whether the "Accept-Encoding" header allows gzip.
#pragma once

#include <string_view>

namespace tools::metrics {

enum class ExpositionFormat { kText, kOpenMetrics_0_0_1, kOpenMetrics_1_0_0 };

// The first acceptable format by quality; the text format when nothing better is asked for.
ExpositionFormat NegotiateFormat(std::string_view accept);
std::string_view ContentType(ExpositionFormat format);
bool GzipAccepted(std::string_view accept_encoding);

}  // namespace tools::metrics
