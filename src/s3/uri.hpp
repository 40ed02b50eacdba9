// URI encoding as S3 and Signature Version 4 expect it: every byte outside A-Z a-z 0-9 - _ . ~
// becomes %XX (upper-case hex), so a key travels and is signed in one exact form.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace file_storage::s3 {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Encodes `text`; with keep_slash, "/" stays as it is (object keys in a path).
std::string UriEncode(std::string_view text, bool keep_slash);
// Decodes %XX escapes (a "+" stays a "+"); a text with a malformed escape is kept as it is.
std::string UriDecode(std::string_view text);
// "/bucket/key" with the key's bytes encoded and its "/" kept; "/bucket" without a key, "/"
// without a bucket.
std::string ObjectPath(std::string_view bucket, std::string_view key);
// The parameters encoded and sorted by name, then value: the form that is signed and sent.
std::string CanonicalQuery(const QueryParams& params);

}  // namespace file_storage::s3
