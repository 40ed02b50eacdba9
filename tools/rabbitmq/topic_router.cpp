/*
 * Stores binding patterns in a tree with one word per edge and collects the handlers that fit a
 * routing key. AddBinding walks or creates a pattern's path and leaves the handlers at its last
 * node; Route splits the key the same way and lets Visit follow the wildcard and exact branches.
 */
#include "tools/rabbitmq/topic_router.hpp"

namespace tools::rabbitmq {
namespace {

// Every "." separates two words; an empty piece is a word too.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  while (true) {
    auto dot = s.find('.');
    // For the last piece dot is npos and substr takes all that is left, so "a." gives "a" and "",
    // and an empty string gives one empty word.
    words.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos)
      return words;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

void TopicRouterEngine::AddBinding(std::string_view pattern, std::vector<ControllerFunc> handlers) {
  Node* node = &root_;
  for (std::string_view word : Words(pattern)) {
    auto it = node->children.find(word);
    if (it == node->children.end())
      it = node->children.emplace(std::string(word), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  node->bindings = std::move(handlers);
}

std::vector<ControllerFunc> TopicRouterEngine::Route(std::string_view key) const {
  std::vector<ControllerFunc> out;
  Visit(root_, Words(key), 0, out);
  return out;
}

void TopicRouterEngine::Visit(const Node& node, const std::vector<std::string_view>& words,
                              std::size_t at, std::vector<ControllerFunc>& out) {
  const auto child = [&](std::string_view word) -> const Node* {
    auto it = node.children.find(word);
    return it == node.children.end() ? nullptr : it->second.get();
  };
  const Node* hash = child("#");
  if (at < words.size()) {
    if (hash != nullptr) {
      // "#" may swallow none to all of the remaining words: for key "a.b" at 0, its subtree is
      // tried from 0, 1 and 2.
      for (std::size_t k = at; k <= words.size(); ++k)
        Visit(*hash, words, k, out);
    }
    if (const Node* star = child("*"))
      Visit(*star, words, at + 1, out);
    if (const Node* exact = child(words[at]))
      Visit(*exact, words, at + 1, out);
    return;
  }
  // With no words left "#" can still match zero of them: pattern "a.#" accepts key "a" here.
  if (hash != nullptr)
    Visit(*hash, words, at, out);
  out.insert(out.end(), node.bindings.begin(), node.bindings.end());
}

std::unique_ptr<RouterEngine> NewTopicRouterEngine() {
  return std::make_unique<TopicRouterEngine>();
}

}  // namespace tools::rabbitmq
