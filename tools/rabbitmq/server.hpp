// The consumer server: binds every router group on the connection (one channel, consumer and
// worker thread per worker), hands each delivery to the handler chain of its routing key,
// binds again after a reconnection and stops on request.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/rabbitmq/logger.hpp"
#include "tools/rabbitmq/router.hpp"

namespace tools::rabbitmq {

struct ServerOptions {
  std::shared_ptr<const Logger> logger = DefaultLogger();
};
using ServerOption = std::function<void(ServerOptions&)>;
ServerOption ServerWithLogger(std::shared_ptr<const Logger> logger);

class Server {
 public:
  Server(Connection& conn, const Router& router, const std::vector<ServerOption>& options = {});
  // Joins the workers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the connection is closed (success) or lost for good, or a binding fails
  // while the connection is up. Handlers run with a context of their own, which ends only
  // when a Shutdown runs out of time, so a stop lets running commands finish.
  Status ListenAndServe(const Context& ctx);
  // Cancels the consumers, waits for the workers to finish what they hold, then closes the
  // connection. "tools rabbitmq Server Shutdown interrupted" when `ctx` ends first.
  Status Shutdown(const Context& ctx);

 private:
  Status BindGroup(const RouterGroup& group);
  void Worker(std::shared_ptr<DeliveryQueue> deliveries, const RouterGroup& group);
  void JoinWorkers();

  Connection& conn_;
  const Router& router_;
  std::shared_ptr<const Logger> logger_;
  // The handlers' context.
  ContextWithCancel work_;

  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::map<const RouterGroup*, std::vector<std::shared_ptr<Channel>>> group_channels_;
  std::vector<std::jthread> workers_;
  int running_workers_ = 0;
  // Set by Shutdown: no consumer starts after it.
  bool shutting_down_ = false;
};

}  // namespace tools::rabbitmq
