// Addresses of other modules: a base URL ("http://host:port/prefix?query") and the URL of one
// call made from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tools::remote {

struct BaseURL {
  // "scheme://host:port".
  std::string origin;
  // The base's own path ("" or "/prefix"), without trailing slashes.
  std::string path;
  // The base's own query, without "?".
  std::string query;

  // origin + `call_path`, with the base's query and then `call_query` (each without "?").
  std::string With(std::string_view call_path, std::string_view call_query = {}) const;
};

// Nothing when the text has no scheme and host.
std::optional<BaseURL> ParseBaseURL(std::string_view url);

using QueryValues = std::vector<std::pair<std::string, std::string>>;
// "k=v&k=w" with keys in ascending order (the values of one key in their order), keys and
// values escaped for a query.
std::string EncodeQuery(QueryValues values);
// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ (one path element).
std::string EscapePathSegment(std::string_view segment);

}  // namespace tools::remote
