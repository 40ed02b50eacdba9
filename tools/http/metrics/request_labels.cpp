/*
 * Turns request properties into metric label text and a size estimate. The functions keep no
 * state; CodeLabel alone needs storage from its caller, while the other label texts point at
 * constants.
 */
#include "tools/http/metrics/request_labels.hpp"

#include <array>

namespace tools::http::metrics {
namespace {

struct KnownMethod {
  std::string_view upper;
  std::string_view lower;
};

constexpr std::array<KnownMethod, 10> kMethods{{{"GET", "get"},
                                                {"PUT", "put"},
                                                {"POST", "post"},
                                                {"HEAD", "head"},
                                                {"PATCH", "patch"},
                                                {"TRACE", "trace"},
                                                {"DELETE", "delete"},
                                                {"NOTIFY", "notify"},
                                                {"CONNECT", "connect"},
                                                {"OPTIONS", "options"}}};

}  // namespace

// Matching is exact on both spellings, so "GET" and "get" give "get" but "Get" gives "unknown".
std::string_view MethodLabel(std::string_view method) {
  for (const auto& m : kMethods) {
    if (method == m.upper || method == m.lower) {
      return m.lower;
    }
  }
  return "unknown";
}

// The result views `buf` only for 100 to 599, and `buf` must then outlive it; no terminator is
// written, the view carries the length 3.
std::string_view CodeLabel(int status, char (&buf)[4]) {
  if (status == 0) {
    return "200";
  }
  if (status < 100 || status > 599) {
    return "unknown";
  }
  // For 404 the digits are 404 / 100 = 4, 40 % 10 = 0 and 404 % 10 = 4.
  buf[0] = static_cast<char>('0' + status / 100);
  buf[1] = static_cast<char>('0' + status / 10 % 10);
  buf[2] = static_cast<char>('0' + status % 10);
  return {buf, 3};
}

// Separators and line ends are not counted: "GET", "/a" and "HTTP/1.1" add 3 + 2 + 8 = 13.
std::uint64_t ApproximateRequestSize(const Request& request) {
  std::uint64_t size = request.Target().size() + request.Method().size() + request.Proto().size();
  // The host is counted once, on its own, whether or not it came as a header field.
  for (const auto& [name, value] : request.Header().fields()) {
    if (!EqualFold(name, "Host")) {
      size += name.size() + value.size();
    }
  }
  size += request.Host().size();
  if (auto length = request.ContentLength()) {
    size += *length;
  }
  return size;
}

}  // namespace tools::http::metrics
