/*
 * Takes a base URL apart, builds call URLs from it and escapes the text that goes into them.
 * ParseBaseURL splits the text into origin, path and query, and BaseURL::With joins the origin, a
 * call's path and both queries again. With inserts its arguments as they are, so callers escape
 * them first with EscapePathSegment and EncodeQuery.
 */
#include "tools/remote/url.hpp"

#include <algorithm>

namespace tools::remote {
namespace {

bool Unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes, such as %C3%A9. A literal
// '+' becomes %2B and cannot be confused with a space written as '+'. Text that is already escaped
// is escaped again: "%20" turns into "%2520".
std::string Escape(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::optional<BaseURL> ParseBaseURL(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return std::nullopt;
  const std::string_view scheme = url.substr(0, scheme_end);
  if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
      }))
    return std::nullopt;
  const std::size_t host_start = scheme_end + 3;
  // With no path, query or fragment, find_first_of gives npos and min brings it back to the end of
  // the text.
  const std::size_t host_end = std::min(url.find_first_of("/?#", host_start), url.size());
  if (host_end == host_start)
    return std::nullopt;
  BaseURL base;
  base.origin = std::string(url.substr(0, host_end));
  std::string_view rest = url.substr(host_end);
  rest = rest.substr(0, rest.find('#'));
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    base.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  while (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  base.path = std::string(rest);
  return base;
}

// The base's own path is not added here, so call_path has to carry it already.
std::string BaseURL::With(std::string_view call_path, std::string_view call_query) const {
  std::string url = origin + std::string(call_path);
  std::string q = query;
  if (!call_query.empty())
    q += (q.empty() ? "" : "&") + std::string(call_query);
  if (!q.empty())
    url += "?" + q;
  return url;
}

std::string EncodeQuery(QueryValues values) {
  // Sorts by the unescaped key. The sort must be stable to keep repeated values of one key in the
  // order given.
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : values) {
    if (!out.empty())
      out.push_back('&');
    out += Escape(key, true) + "=" + Escape(value, true);
  }
  return out;
}

std::string EscapePathSegment(std::string_view segment) {
  return Escape(segment, false);
}

}  // namespace tools::remote
