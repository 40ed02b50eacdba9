// mcli's aliases: a name for one store (its URL and credentials), kept in a JSON file that only
// its owner can read, since it holds the secret key.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "src/s3/client.hpp"
#include "tools/core/error.hpp"

namespace mcli {

struct Alias {
  std::string url;  // http(s)://host[:port][/]
  std::string access_key;
  std::string secret_key;
};

// The variable that names the configuration directory when --config-dir is not given.
inline constexpr const char* kConfigDirVariable = "MCLI_CONFIG_DIR";

// The directory: the flag's value, else $MCLI_CONFIG_DIR, else $HOME/.mcli.
tools::Result<std::string> ConfigDir(std::string_view flag);

class ConfigStore {
 public:
  explicit ConfigStore(std::string dir) : dir_(std::move(dir)) {}

  std::string path() const { return dir_ + "/config.json"; }

  // Adds or replaces the alias; the file is rewritten whole with mode 0600 (directory 0700).
  tools::Status Set(const std::string& name, const Alias& alias) const;
  // Fails with "alias <name> is not defined (mcli alias set ...)" when it is missing.
  tools::Result<Alias> Get(const std::string& name) const;
  // Whether the alias is defined (an unreadable file counts as none).
  bool Has(const std::string& name) const;

 private:
  tools::Result<std::map<std::string, Alias>> Load() const;

  std::string dir_;
};

// Checks an alias name: letters, digits, "-", "_" and ".", not empty.
tools::Status CheckAliasName(std::string_view name);

// The client options for the alias's store: the URL must be http:// or https://, a host with
// an optional port, and no path beyond "/".
tools::Result<file_storage::s3::ClientOptions> ClientOptionsFor(const Alias& alias);

}  // namespace mcli
