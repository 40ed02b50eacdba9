/*
 * Builds a request from its received target and decodes URL text. Request::Make finds the end of
 * the path and decodes it at once, while a query is split and decoded only when ParseQuery is
 * called. Both rely on PercentDecode and pass on its error for a bad escape.
 */
#include "tools/http/request.hpp"

#include <algorithm>

namespace tools::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

class EmptyBody : public BodyReader {
 public:
  Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
};

}  // namespace

Result<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  // Most texts hold no escape: they are copied whole.
  std::size_t first = 0;
  while (first < text.size() && text[first] != '%' && !(plus_as_space && text[first] == '+'))
    ++first;
  std::string out(text.substr(0, first));
  if (first == text.size())
    return out;
  out.reserve(text.size());
  for (std::size_t i = first; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, an "A", while "%4" at the end
      // fails.
      int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        return Error("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<QueryValues> ParseQuery(std::string_view raw_query) {
  QueryValues values;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    // Splits before decoding, so an escaped "%26" stays part of a key or value instead of
    // separating pairs.
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty())
      continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = PercentDecode(key, true);
    if (!k)
      return k.error();
    auto v = PercentDecode(value, true);
    if (!v)
      return v.error();
    values[*k].push_back(std::move(*v));
  }
  return values;
}

Result<Request> Request::Make(std::string method, std::string target, Headers header) {
  Request r;
  r.method_ = std::move(method);
  r.target_ = std::move(target);
  // Without a question mark, find returns npos and min picks the full length; "/a?x=1" gives 2. An
  // index, unlike a view, stays valid when the Request is moved.
  r.path_end_ = std::min(r.target_.find('?'), r.target_.size());
  auto path = PercentDecode(r.RawPath(), false);
  if (!path)
    return path.error();
  r.path_ = std::move(*path);
  r.header_ = std::move(header);
  return r;
}

const SpoolPolicy& Request::DefaultSpooling() {
  static const SpoolPolicy policy;
  return policy;
}

BodyReader& Request::Body() {
  // Holds no state, so one object can serve all requests without a body.
  static EmptyBody empty;
  return body_ != nullptr ? *body_ : empty;
}

}  // namespace tools::http
