/*
 * Passes one JSON text between documents and a database column without reformatting it; only Scan
 * checks that the text parses.
 */
#include "tools/types/raw_json.hpp"

#include <nlohmann/json.hpp>

namespace tools::types {

std::string RawJSON::MarshalJSON() const {
  if (!bytes || bytes->empty())
    return "null";
  return *bytes;
}

Status RawJSON::UnmarshalJSON(std::string_view json) {
  bytes = std::string(json);
  return Ok();
}

DbValue RawJSON::Value() const {
  if (!bytes || bytes->empty())
    return std::monostate{};
  return DbBytes{*bytes};
}

Status RawJSON::Scan(const DbValue& value) {
  const std::string* text = std::get_if<std::string>(&value);
  if (const auto* b = std::get_if<DbBytes>(&value))
    text = &b->data;
  // NULL, integers and times end here, with the stored bytes untouched.
  if (text == nullptr) {
    return Wrap(Error("Failed to unmarshal RawJSON value: " + DbValueText(value)),
                "tools types RawJSON Scan value failed");
  }
  try {
    // Parsed only to check validity: the bytes are kept as they are.
    [[maybe_unused]] const auto parsed = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& e) {
    return Wrap(Error(e.what()), "tools types RawJSON Scan Unmarshal failed");
  }
  // Reached only after a successful parse, so a failed Scan, which includes empty text, keeps the
  // previous bytes.
  bytes = *text;
  return Ok();
}

}  // namespace tools::types
