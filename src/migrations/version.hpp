// Schema versions: four numbers compared in order, parsed leniently from version texts.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/core/error.hpp"

namespace file_storage::migrations {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::uint64_t fourth = 0;

  auto operator<=>(const Version&) const = default;
  // "1.18.0.0"
  std::string ToString() const;
};

// After trimming white space and skipping leading non-digits: three numbers joined by ".", an
// optional fourth ".number", anything after ignored ("v1.20.2-rc" is 1.20.2.0). Fails with
// "version parse failed".
tools::Result<Version> ParseVersion(std::string_view text);

}  // namespace file_storage::migrations
