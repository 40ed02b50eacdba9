/*
 * Escapes and unescapes the text that goes into a request's path and query. ObjectPath and
 * CanonicalQuery both go through UriEncode, so one rule decides which bytes are escaped in either
 * place.
 */
#include "src/s3/uri.hpp"

#include <algorithm>

#include "tools/http/request.hpp"

namespace file_storage::s3 {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string UriEncode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case: each byte becomes three characters, so the string never grows again.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Plain char may be signed; byte 0xC3 would then be negative and index before kHex. Unsigned,
    // it gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string UriDecode(std::string_view text) {
  auto decoded = tools::http::PercentDecode(text, false);
  return decoded.ok() ? std::move(*decoded) : std::string(text);
}

std::string ObjectPath(std::string_view bucket, std::string_view key) {
  std::string path = "/" + UriEncode(bucket, false);
  if (!key.empty())
    path += "/" + UriEncode(key, true);
  return path;
}

std::string CanonicalQuery(const QueryParams& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params)
    encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  // Sorted after encoding, because escaping can change the order: raw "a." precedes "a/", but
  // "a%2F" precedes "a.".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty())
      out.push_back('&');
    out += name + "=" + value;
  }
  return out;
}

}  // namespace file_storage::s3
