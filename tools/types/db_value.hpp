// One column value as the database layer hands it to a value record, and as a record hands it
// back for storing: the records' database forms are written against this, not against a driver.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace tools::types {

// Binary column content (bytea), kept apart from text because some records accept only bytes.
struct DbBytes {
  std::string data;
  bool operator==(const DbBytes&) const = default;
};

// The resolution of PostgreSQL timestamps.
using DbTime = std::chrono::sys_time<std::chrono::microseconds>;

// std::monostate is SQL NULL.
using DbValue = std::variant<std::monostate, std::int64_t, std::string, DbBytes, DbTime>;

// The value in its plain text form, for error texts ("<nil>" for NULL).
std::string DbValueText(const DbValue& value);

}  // namespace tools::types
