/*
 * Fills a list of bound settings from a JSON file and the environment. Load parses the file once
 * into a tree, then visits the fields in order, looks each one up in the environment and then in
 * the tree, and hands the value found to the field's own write function. An unreadable file costs
 * only its layer, whereas a value that a field rejects stops the load. Init runs Load and turns
 * its error into a process exit.
 */
#include "tools/config/config_embedding.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "tools/core/path.hpp"
#include "tools/logging/system_logger.hpp"

namespace tools::config {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so the characters pass through unsigned char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The value at `path` in a file tree, matching key names without regard to case.
const KeyTree* FindIgnoringCase(const KeyTree& tree, std::string_view path) {
  // The result points into the tree and is valid only as long as the tree is. For "log.lvl" the
  // walk finds {"Log": {"LVL": ...}}.
  const KeyTree* node = &tree;
  for (const auto& key : SplitKeyPath(path)) {
    if (!node->is_object())
      return nullptr;
    const std::string wanted = Lower(key);
    const KeyTree* next = nullptr;
    // If two keys differ only in case, the first one in iteration order wins.
    for (const auto& [k, v] : node->items()) {
      if (Lower(k) == wanted) {
        next = &v;
        break;
      }
    }
    if (next == nullptr)
      return nullptr;
    node = next;
  }
  return node;
}

// The file format named by the extension of the path's last element; none means JSON.
std::string FileFormat(std::string_view path) {
  // Only the last element is searched, so the dot in "conf.d/app" is not taken for an extension
  // and the file counts as JSON.
  const std::string_view name = LastPathElement(path);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? "json" : Lower(name.substr(dot + 1));
}

Result<KeyTree> ReadConfigFile(const std::string& path) {
  const std::string format = FileFormat(path);
  if (format != "json")
    return Error("Unsupported Config Type \"" + format + "\"");
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Error::FromErrno(errno, "open", path);
  std::stringstream text;
  text << in.rdbuf();
  try {
    auto tree = KeyTree::parse(text.str());
    // Valid JSON such as [] or 3 is refused too, because settings are looked up by key.
    if (!tree.is_object())
      return Error("While parsing config: the document is not a JSON object");
    return tree;
  } catch (const nlohmann::json::parse_error& e) {
    return Error(std::string("While parsing config: ") + e.what());
  }
}

}  // namespace

// With the prefix "app", "log.lvl" becomes APP_LOG_LVL; without one, LOG_LVL. The prefix is
// upper-cased as well.
std::string ConfigEmbedding::EnvName(std::string_view path) const {
  std::string name =
      env_prefix_.empty() ? std::string(path) : env_prefix_ + "_" + std::string(path);
  for (auto& c : name)
    c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

Status ConfigEmbedding::Load(std::string path, std::vector<Field> fields, std::string env_prefix) {
  fields_ = std::move(fields);
  // Must be stored before the loop, since EnvName reads it.
  env_prefix_ = std::move(env_prefix);

  std::optional<KeyTree> file;
  if (!path.empty()) {
    auto read = ReadConfigFile(path);
    if (read.ok())
      file = std::move(*read);
    else
      logging::StandardLogger().Errorf("tools ConfigEmbedding Init MergeInConfig failed: %v",
                                       read.error());
  }

  for (auto& field : fields_) {
    // The first layer that has the setting wins: environment, file, then the default already
    // held by the record. A variable that is set but empty still counts as set.
    std::optional<KeyTree> value;
    // An environment value is passed on as a string even for numbers and booleans, so the field's
    // conversion must accept text. A null in the file counts as absent and keeps the default.
    if (const char* env = std::getenv(EnvName(field.path).c_str()))
      value = KeyTree(std::string(env));
    else if (const KeyTree* v = file ? FindIgnoringCase(*file, field.path) : nullptr;
             v != nullptr && !v->is_null())
      value = *v;
    if (!value)
      continue;
    // Fields before the failing one keep the values already written to them.
    if (Status st = field.write(*value); !st)
      return Wrap(st.error(), "decoding \"" + field.path + "\" failed");
  }

  logging::StandardLogger().Infof("Using config file: %s", path);
  return Ok();
}

void ConfigEmbedding::Init(std::string path, std::vector<Field> fields, std::string env_prefix) {
  Status st = Load(std::move(path), std::move(fields), std::move(env_prefix));
  if (!st) {
    std::cerr << "tools ConfigEmbedding Init Unmarshal failed: " << st.error().Text() << std::endl;
    std::exit(1);
  }
}

}  // namespace tools::config
