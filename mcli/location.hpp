// What a command-line argument names: a folder on this machine, or ALIAS/BUCKET[/PREFIX] in a
// store. An argument whose first element is a defined alias is a store location; "./name" or an
// absolute path is always local.
#pragma once

#include <string>
#include <string_view>

#include "mcli/config_store.hpp"
#include "tools/core/error.hpp"

namespace mcli {

struct Location {
  bool remote = false;
  std::string text;    // as given
  std::string alias;   // remote
  std::string bucket;  // remote
  std::string prefix;  // remote: a folder in the bucket, without slashes around it ("" for all)
  std::string path;    // local
};

// A store location: fails when the alias is not defined or no bucket is named.
tools::Result<Location> ParseRemote(std::string_view arg, const ConfigStore& store);

// A store location when the first element is a defined alias, else a local folder.
tools::Result<Location> ParseLocation(std::string_view arg, const ConfigStore& store);

}  // namespace mcli
