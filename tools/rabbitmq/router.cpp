/*
 * Creates groups, applies their options in order and hands back a reference for adding routes.
 */
#include "tools/rabbitmq/router.hpp"

namespace tools::rabbitmq {

GroupOption WithNumWorkers(int n) {
  return [n](RouterGroup& g) { g.set_workers(n); };
}

RouterGroup& Router::Group(QueueParams queue, ExchangeParams exchange, QualityOfService qos,
                           ConsumerParams consumer, const std::vector<GroupOption>& options) {
  auto group = std::make_unique<RouterGroup>(std::move(queue), std::move(exchange), qos,
                                             std::move(consumer));
  for (const auto& option : options)
    option(*group);
  groups_.push_back(std::move(group));
  // Groups are held by pointer, so this reference stays valid when a later call makes groups_
  // grow.
  return *groups_.back();
}

}  // namespace tools::rabbitmq
