/*
 * Renders a column value as text by visiting the variant with one overload per alternative.
 */
#include "tools/types/db_value.hpp"

namespace tools::types {

std::string DbValueText(const DbValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const DbBytes& v) const { return v.data; }
    // Counts microseconds from the Unix epoch, so one second after it reads "1000000µs".
    std::string operator()(const DbTime& v) const {
      return std::to_string(v.time_since_epoch().count()) + "µs";
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace tools::types
