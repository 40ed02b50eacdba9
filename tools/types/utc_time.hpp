// A point in time whose JSON form is RFC 3339 in UTC with nanoseconds and whose database form is
// UTC. Seconds and nanoseconds are kept apart (not one 64-bit nanosecond count) so that every
// year can be held, as on the platform's other services.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/core/error.hpp"
#include "tools/types/db_value.hpp"

namespace tools::types {

class UTCTime {
 public:
  UTCTime() = default;
  // `offset` is the zone the time was given in; it never changes the instant.
  UTCTime(std::chrono::sys_seconds seconds, std::uint32_t nanos,
          std::chrono::seconds offset = std::chrono::seconds{0});
  static UTCTime FromTimePoint(std::chrono::sys_time<std::chrono::nanoseconds> tp);

  std::chrono::sys_seconds Seconds() const { return seconds_; }
  std::uint32_t Nanos() const { return nanos_; }
  std::chrono::seconds Offset() const { return offset_; }
  // The instant as a nanosecond time point (years 1678 to 2262).
  std::chrono::sys_time<std::chrono::nanoseconds> TimePoint() const;

  // Instants are compared; the zone they were given in does not matter.
  bool operator==(const UTCTime& o) const { return seconds_ == o.seconds_ && nanos_ == o.nanos_; }
  std::strong_ordering operator<=>(const UTCTime& o) const {
    if (auto c = seconds_ <=> o.seconds_; c != 0)
      return c;
    return nanos_ <=> o.nanos_;
  }

  // A JSON text "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (trailing zeros of the fraction dropped);
  // years outside 0 to 9999 cannot be written.
  Result<std::string> MarshalJSON() const;
  // An RFC 3339 JSON text (the offset is kept); a JSON null leaves the value unchanged.
  Status UnmarshalJSON(std::string_view json);
  // Plain (not JSON) strict RFC 3339 text.
  Status UnmarshalText(std::string_view text);

  // The database form: the instant as a UTC time point (microseconds, as PostgreSQL keeps).
  DbValue Value() const;
  // An integer is Unix seconds, a time is converted to UTC; anything else (NULL too) leaves
  // the value unchanged.
  Status Scan(const DbValue& value);

 private:
  std::chrono::sys_seconds seconds_{};
  std::uint32_t nanos_ = 0;
  std::chrono::seconds offset_{0};
};

}  // namespace tools::types
