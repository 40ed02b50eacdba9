/*
 * Keeps header fields in one vector in the order they were added and finds them by scanning it
 * with EqualFold, so a name may occur more than once.
 */
#include "tools/http/headers.hpp"

#include <algorithm>

namespace tools::http {

namespace {
char Lower(char c) {
  // Folds only the ASCII letters, whatever the locale; other bytes must match exactly.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i]))
      return false;
  }
  return true;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name))
      return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name))
      out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first moves a replaced field to the end of the list. Neither view may point into a
  // field of this name, because Del destroys it before Add copies.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Most requests and answers carry a few fields: one allocation instead of one per doubling.
  if (fields_.capacity() == 0)
    fields_.reserve(8);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace tools::http
