// One JSON text carried as bytes, unchanged, or absent; stored in one database column.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/core/error.hpp"
#include "tools/types/db_value.hpp"

namespace tools::types {

struct RawJSON {
  // Absent (nullopt) and empty both mean "no JSON".
  std::optional<std::string> bytes;

  bool operator==(const RawJSON&) const = default;

  // The bytes as they are; "null" when there are none.
  std::string MarshalJSON() const;
  // Copies the JSON text as it is.
  Status UnmarshalJSON(std::string_view json);

  // NULL when there are no bytes, else the bytes.
  DbValue Value() const;
  // Text or bytes holding valid JSON; anything else is an error.
  Status Scan(const DbValue& value);
};

}  // namespace tools::types
