// Statement parameters: every value reaches PostgreSQL as a parameter in its text form, never
// spliced into the SQL text.
#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/error.hpp"

namespace tools::db {

// The precision PostgreSQL keeps for timestamps.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

class Param {
 public:
  Param(std::nullopt_t) {}                              // NOLINT: SQL NULL
  Param(std::string_view v) : text_(std::string(v)) {}  // NOLINT: implicit by design
  Param(const char* v) : text_(std::string(v)) {}       // NOLINT
  Param(const std::string& v) : text_(v) {}             // NOLINT
  Param(std::string&& v) : text_(std::move(v)) {}       // NOLINT
  Param(bool v) : text_(v ? "true" : "false") {}        // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Param(T v)
      : text_(std::to_string(v)) {}  // NOLINT
  template <class Duration>
  Param(std::chrono::sys_time<Duration> v)  // NOLINT
      : Param(std::chrono::time_point_cast<std::chrono::microseconds>(v)) {}
  Param(Timestamp v);  // NOLINT
  // A text[] value (written "$1::text[]" in the statement), for "= ANY($1)" over many keys in
  // one statement. Every element is quoted, so any text (commas, braces, "NULL") stays itself.
  static Param TextArray(std::span<const std::string> values);

  bool IsNull() const { return !text_.has_value(); }
  // The text form sent to the server; empty for NULL.
  const std::string& Text() const;

 private:
  std::optional<std::string> text_;
};

using Params = std::vector<Param>;

// "2024-01-02 03:04:05.000006+00": the form PostgreSQL reads without ambiguity.
std::string FormatTimestamp(Timestamp t);
// Reads the ISO form PostgreSQL writes for timestamps with or without time zone ("2024-01-02
// 03:04:05.5+02", "2024-01-02 03:04:05", "2024-01-02"); a missing offset means UTC.
Result<Timestamp> ParseTimestamp(std::string_view text);

}  // namespace tools::db
