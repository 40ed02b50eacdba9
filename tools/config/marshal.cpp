// Printing the loaded record: the key tree rendered as environment assignments, YAML or JSON.
#include <cctype>
#include <deque>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "tools/config/config_embedding.hpp"

namespace tools::config {
namespace {

// The base shows up in the tree as an empty section, as in the record it is embedded in.
constexpr const char* kEmbeddingSection = "ConfigEmbedding";

std::string Upper(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string PlainText(const KeyTree& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Breadth first, so the top-level settings come before the sections; empty sections yield
// nothing.
std::string MarshalEnv(const KeyTree& tree, const std::string& prefix) {
  std::deque<std::pair<std::string, const KeyTree*>> queue;
  for (const auto& [key, value] : tree.items())
    queue.emplace_back(key, &value);
  std::string out;
  while (!queue.empty()) {
    auto [key, value] = queue.front();
    queue.pop_front();
    if (value->is_object()) {
      for (const auto& [child, child_value] : value->items())
        queue.emplace_back(key + "_" + child, &child_value);
      continue;
    }
    out += Upper(prefix) + "_" + Upper(key) + "=" + PlainText(*value) + "\n";
  }
  return out;
}

void EmitYaml(YAML::Emitter& out, const nlohmann::json& node) {
  if (node.is_object()) {
    if (node.empty())
      out << YAML::Flow;
    out << YAML::BeginMap;
    for (const auto& [key, value] : node.items()) {
      out << YAML::Key << key << YAML::Value;
      EmitYaml(out, value);
    }
    out << YAML::EndMap;
  } else if (node.is_string()) {
    // Quoted, so that texts such as "6007" or "true" read back as texts.
    out << YAML::DoubleQuoted << node.get<std::string>();
  } else {
    out << node.dump();
  }
}

}  // namespace

KeyTree ConfigEmbedding::Tree() const {
  KeyTree tree = KeyTree::object();
  tree[kEmbeddingSection] = KeyTree::object();
  for (const auto& field : fields_) {
    KeyTree* node = &tree;
    for (const auto& key : SplitKeyPath(field.path))
      node = &(*node)[key];
    *node = field.read();
  }
  return tree;
}

std::string ConfigEmbedding::Marshal(std::string_view format) const {
  const KeyTree tree = Tree();
  if (format == "env")
    return MarshalEnv(tree, env_prefix_);
  // nlohmann::json keeps object keys sorted in byte order.
  const nlohmann::json sorted = tree;
  if (format == "yaml") {
    YAML::Emitter out;
    out << YAML::Block;
    EmitYaml(out, sorted);
    return out.c_str();
  }
  return sorted.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tools::config
