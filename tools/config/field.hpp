// The settings a configuration record declares to the loader: one Field per setting, made with
// Bind from the setting's key path and the member that holds it, so adding a setting is one line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/core/error.hpp"

namespace tools::config {

// The key tree of a record: sections are objects, settings are scalars, in the record's order.
using KeyTree = nlohmann::ordered_json;

struct Field {
  // Key names joined by "." ("rabbit_mq.port"); the first names the section.
  std::string path;
  // The member's current value as a tree scalar.
  std::function<KeyTree()> read;
  // Converts a tree scalar leniently to the member's type and stores it.
  std::function<Status(const KeyTree&)> write;
};

// "rabbit_mq.port" -> {"rabbit_mq", "port"}.
std::vector<std::string> SplitKeyPath(std::string_view path);

// Lenient conversions of a tree scalar (a text from the environment or any JSON scalar of the
// file): numbers and booleans to text, "true"/"false"/"1"/"0" (and the other usual spellings)
// and numbers to booleans, decimal text and booleans to numbers; empty text is the zero value.
Result<std::string> ToText(const KeyTree& v);
Result<bool> ToBool(const KeyTree& v);
Result<std::int64_t> ToSigned(const KeyTree& v, std::int64_t min, std::int64_t max);
Result<std::uint64_t> ToUnsigned(const KeyTree& v, std::uint64_t max);

template <class T>
Result<T> ConvertTo(const KeyTree& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return ToText(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return ToBool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto r = ToSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!r)
      return r.error();
    return static_cast<T>(*r);
  } else {
    static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>, "unsupported setting type");
    auto r = ToUnsigned(v, std::numeric_limits<T>::max());
    if (!r)
      return r.error();
    return static_cast<T>(*r);
  }
}

template <class T>
Field Bind(std::string path, T& member) {
  return Field{std::move(path), [&member] { return KeyTree(member); },
               [&member](const KeyTree& v) -> Status {
                 auto r = ConvertTo<T>(v);
                 if (!r)
                   return r.error();
                 member = std::move(*r);
                 return Ok();
               }};
}

// For settings that change while the service runs and are read from other tasks.
template <class T>
Field Bind(std::string path, std::atomic<T>& member) {
  return Field{std::move(path), [&member] { return KeyTree(member.load()); },
               [&member](const KeyTree& v) -> Status {
                 auto r = ConvertTo<T>(v);
                 if (!r)
                   return r.error();
                 member.store(*r);
                 return Ok();
               }};
}

}  // namespace tools::config
