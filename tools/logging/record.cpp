/*
 * Keeps a record's added fields and its finished line. SetField changes only the record's own
 * list, HasField searches both lists, and Bytes runs the formatter on first use and stores the
 * outcome.
 */
#include "tools/logging/record.hpp"

#include <algorithm>

namespace tools::logging {

bool Record::HasField(std::string_view key) const {
  auto same = [key](const Field& f) { return f.key == key; };
  return std::any_of(added_.begin(), added_.end(), same) ||
         std::any_of(fields_.begin(), fields_.end(), same);
}

void Record::SetField(std::string_view key, std::string value) {
  for (Field& f : added_) {
    if (f.key == key) {
      f.value = std::move(value);
      return;
    }
  }
  added_.push_back(Field{std::string(key), std::move(value)});
}

Result<std::string_view> Record::Bytes() {
  if (!bytes_) {
    std::string line;
    line.reserve(256 + message_.size());
    Status st = formatter_.Format(*this, line);
    // An error is stored as well, so later outputs get it without formatting again.
    if (st.ok())
      bytes_.emplace(std::move(line));
    else
      bytes_.emplace(st.error());
  }
  if (!bytes_->ok())
    return bytes_->error();
  // The view points into this record and must not outlive it.
  return std::string_view(bytes_->value());
}

std::vector<Level> Output::Levels() const {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
          Level::kInfo,  Level::kDebug, Level::kTrace};
}

}  // namespace tools::logging
