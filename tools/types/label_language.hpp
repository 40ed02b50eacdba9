// A text in one language; lists of these name things in several languages.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tools::types {

struct LabelLanguage {
  // The language or region code.
  std::string Region;
  std::string Value;

  bool operator==(const LabelLanguage&) const = default;
};

template <class Json>
void to_json(Json& j, const LabelLanguage& v) {
  j = Json::object();
  j["region"] = v.Region;
  j["value"] = v.Value;
}

template <class Json>
void from_json(const Json& j, LabelLanguage& v) {
  v.Region = j.value("region", std::string());
  v.Value = j.value("value", std::string());
}

}  // namespace tools::types
