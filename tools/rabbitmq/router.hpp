// Consumer routing set-up: a Router holds groups; a group describes one queue (exchange,
// queue, prefetch, consumer, number of workers) and maps routing-key patterns to handler
// chains.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/rabbitmq/delivery_context.hpp"
#include "tools/rabbitmq/topic_router.hpp"
#include "tools/rabbitmq/types.hpp"

namespace tools::rabbitmq {

class RouterGroup {
 public:
  RouterGroup(QueueParams queue, ExchangeParams exchange, QualityOfService qos,
              ConsumerParams consumer)
      : engine_(NewTopicRouterEngine()),
        exchange_(std::move(exchange)),
        queue_(std::move(queue)),
        qos_(qos),
        consumer_(std::move(consumer)) {}

  // Binds `pattern` on the broker and routes its deliveries to `handlers`.
  RouterGroup& Route(const std::string& pattern, std::vector<ControllerFunc> handlers) {
    bindings_.push_back(pattern);
    engine_->AddBinding(pattern, std::move(handlers));
    return *this;
  }

  const RouterEngine& engine() const { return *engine_; }
  const ExchangeParams& exchange() const { return exchange_; }
  const QueueParams& queue() const { return queue_; }
  const QualityOfService& qos() const { return qos_; }
  const ConsumerParams& consumer() const { return consumer_; }
  int workers() const { return workers_; }
  void set_workers(int n) { workers_ = n; }
  const std::vector<std::string>& bindings() const { return bindings_; }

 private:
  std::unique_ptr<RouterEngine> engine_;
  ExchangeParams exchange_;
  QueueParams queue_;
  QualityOfService qos_;
  ConsumerParams consumer_;
  int workers_ = 1;
  std::vector<std::string> bindings_;
};

using GroupOption = std::function<void(RouterGroup&)>;
// The number of channels, consumers and worker threads of a group.
GroupOption WithNumWorkers(int n);

class Router {
 public:
  RouterGroup& Group(QueueParams queue, ExchangeParams exchange, QualityOfService qos,
                     ConsumerParams consumer, const std::vector<GroupOption>& options = {});
  const std::vector<std::unique_ptr<RouterGroup>>& groups() const { return groups_; }

 private:
  std::vector<std::unique_ptr<RouterGroup>> groups_;
};

}  // namespace tools::rabbitmq
