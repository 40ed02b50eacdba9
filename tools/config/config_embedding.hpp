// The layered configuration loader every service record embeds: defaults (the record's values
// when loading starts), then a JSON file, then environment variables; and the printers of the
// loaded record as environment assignments, YAML or JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/config/field.hpp"
#include "tools/core/error.hpp"

namespace tools::config {

class ConfigEmbedding {
 public:
  // Loads the layers into `fields` (bound to the embedding record) and keeps them for Marshal.
  // A missing or malformed file is logged and skipped; a value that cannot be converted to its
  // setting's type ends the process with status 1.
  void Init(std::string path, std::vector<Field> fields, std::string env_prefix);
  // Init without ending the process: the conversion failure is returned instead.
  Status Load(std::string path, std::vector<Field> fields, std::string env_prefix);

  // "env": one "PREFIX_KEY=value" line per setting, top-level settings first; "yaml": block
  // YAML; anything else: JSON with four-space indentation and keys in byte order.
  std::string Marshal(std::string_view format) const;

  const std::string& EnvPrefix() const { return env_prefix_; }

  // The environment variable of a key path: "log.lvl" -> "<PREFIX>_LOG_LVL".
  std::string EnvName(std::string_view path) const;

 private:
  KeyTree Tree() const;

  std::vector<Field> fields_;
  std::string env_prefix_;
};

}  // namespace tools::config
