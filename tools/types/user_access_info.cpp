/*
 * Tests module rights by bit mask and stores the whole record as JSON bytes.
 */
#include "tools/types/user_access_info.hpp"

namespace tools::types {

bool UserAccessInfo::HasAccess(std::string_view module, std::int64_t right) const {
  auto it = AccessCodesByModule.find(std::string(module));
  // One common bit is enough: code 6 grants right 3 through bit 2 but not right 1.
  return it != AccessCodesByModule.end() && (it->second & right) != 0;
}

DbValue UserAccessInfo::Value() const {
  nlohmann::ordered_json j = *this;
  return DbBytes{j.dump()};
}

Status UserAccessInfo::Scan(const DbValue& value) {
  const auto* bytes = std::get_if<DbBytes>(&value);
  if (bytes == nullptr)
    return Error("wrong type of value");
  try {
    *this = nlohmann::json::parse(bytes->data).get<UserAccessInfo>();
  } catch (const nlohmann::json::exception& e) {
    // Catches parse and type errors alike; the assignment comes last, so the old record survives
    // them.
    return Wrap(Error(e.what()), "tools types UserAccessInfo Scan Unmarshal failed");
  }
  return Ok();
}

}  // namespace tools::types
