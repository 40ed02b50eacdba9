// Topic routing of deliveries to handler chains: patterns of "."-separated words where "*"
// matches exactly one word and "#" zero or more; handlers of every matching pattern run, those
// of wildcard branches first.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/rabbitmq/delivery_context.hpp"

namespace tools::rabbitmq {

class RouterEngine {
 public:
  virtual ~RouterEngine() = default;
  // Registers `handlers` for `pattern`, replacing what the same pattern had.
  virtual void AddBinding(std::string_view pattern, std::vector<ControllerFunc> handlers) = 0;
  // The handlers of every pattern that matches `key`, in visiting order.
  virtual std::vector<ControllerFunc> Route(std::string_view key) const = 0;
};

class TopicRouterEngine final : public RouterEngine {
 public:
  void AddBinding(std::string_view pattern, std::vector<ControllerFunc> handlers) override;
  std::vector<ControllerFunc> Route(std::string_view key) const override;

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    std::vector<ControllerFunc> bindings;
  };
  static void Visit(const Node& node, const std::vector<std::string_view>& words, std::size_t at,
                    std::vector<ControllerFunc>& out);

  Node root_;
};

std::unique_ptr<RouterEngine> NewTopicRouterEngine();

}  // namespace tools::rabbitmq
