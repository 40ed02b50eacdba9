/*
 * Converts loosely typed configuration values to text, booleans and integers, and splits dotted
 * key paths. Null becomes empty text, false or zero, and what does not fit ends in CannotParse,
 * which quotes the value. The integer converters leave an optional empty when a value has the
 * wrong kind or form, then test it and the range together at the end.
 */
#include "tools/config/field.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace tools::config {
namespace {

Error CannotParse(const KeyTree& v, std::string_view as) {
  return Error("cannot parse " + v.dump() + " as " + std::string(as));
}

// A whole decimal number in text; an optional sign, nothing else.
template <class Int>
std::optional<Int> ParseDecimal(const std::string& text) {
  std::string_view s = text;
  // from_chars accepts a leading minus for signed types but never a plus.
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  Int out{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check rejects "12ab", and ec reports numbers too large for Int.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return out;
}

}  // namespace

// There is at least one part: "log.lvl" gives "log" and "lvl", "a..b" has an empty middle part,
// and an empty path gives one empty part.
std::vector<std::string> SplitKeyPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = path.find('.', start)) != std::string_view::npos; start = dot + 1)
    parts.emplace_back(path.substr(start, dot - start));
  parts.emplace_back(path.substr(start));
  return parts;
}

Result<std::string> ToText(const KeyTree& v) {
  if (v.is_null())
    return std::string();
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_boolean() || v.is_number())
    return v.dump();
  return CannotParse(v, "text");
}

Result<bool> ToBool(const KeyTree& v) {
  if (v.is_null())
    return false;
  if (v.is_boolean())
    return v.get<bool>();
  // Any number other than zero is true, so 2 is accepted here while the text "2" is rejected
  // below.
  if (v.is_number_integer())
    return v.get<std::int64_t>() != 0;
  if (v.is_number_float())
    return v.get<double>() != 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty())
      return false;
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True")
      return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
      return false;
  }
  return CannotParse(v, "boolean");
}

Result<std::int64_t> ToSigned(const KeyTree& v, std::int64_t min, std::int64_t max) {
  std::optional<std::int64_t> n;
  if (v.is_null()) {
    n = 0;
  } else if (v.is_boolean()) {
    n = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    // is_number_integer also holds for unsigned values, so this branch must come first. Comparing
    // before the cast keeps huge values from turning negative.
    if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(max))
      n = static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // 3.0 passes and 3.5 does not. The bounds lie just inside the 64-bit range, about 9.22e18, so
    // the cast is defined.
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18)
      n = static_cast<std::int64_t>(d);
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Empty text counts as 0 but still faces the range check, so it fails when min is 1.
    n = s.empty() ? std::optional<std::int64_t>(0) : ParseDecimal<std::int64_t>(s);
  }
  if (!n || *n < min || *n > max)
    return CannotParse(v, "integer in [" + std::to_string(min) + ", " + std::to_string(max) + "]");
  return *n;
}

// There is no branch for signed integers, so -1 from a file leaves n empty and is rejected.
Result<std::uint64_t> ToUnsigned(const KeyTree& v, std::uint64_t max) {
  std::optional<std::uint64_t> n;
  if (v.is_null()) {
    n = 0;
  } else if (v.is_boolean()) {
    n = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // The limit stays below 2^64, about 1.845e19, where the cast would be undefined.
    if (std::trunc(d) == d && d >= 0 && d <= 1.8e19)
      n = static_cast<std::uint64_t>(d);
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    n = s.empty() ? std::optional<std::uint64_t>(0) : ParseDecimal<std::uint64_t>(s);
  }
  if (!n || *n > max)
    return CannotParse(v, "unsigned integer up to " + std::to_string(max));
  return *n;
}

}  // namespace tools::config
