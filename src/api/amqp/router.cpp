/*
 * Wires the storage commands to one queue and one consumer. Queue, consumer, prefetch count and
 * worker count come from the settings, and each routing key leads to one Handler method.
 */
#include "src/api/amqp/router.hpp"

#include "src/api/amqp/middleware/log.hpp"
#include "tools/rabbitmq/middlewares/otel.hpp"

namespace file_storage::api::amqp {

std::unique_ptr<tools::rabbitmq::Router> NewRouter(const storage::Handler& handler,
                                                   const config::RabbitMqSettings& s) {
  namespace rmq = tools::rabbitmq;
  auto router = std::make_unique<rmq::Router>();
  const int workers = static_cast<int>(s.worker_pool_size);
  // Turns a Handler method into a one-element controller list. The closure keeps a reference to
  // the handler, not a copy, so the handler must outlive the router.
  const auto bind = [&handler](void (storage::Handler::*op)(rmq::DeliveryContext&) const) {
    return std::vector<rmq::ControllerFunc>{
        [&handler, op](rmq::DeliveryContext& dc) { (handler.*op)(dc); }};
  };
  rmq::QueueParams queue;
  queue.Name = s.queue;
  rmq::ConsumerParams consumer;
  consumer.ConsumerName = s.consumer;
  // "*.*.*" matches keys of three dot-separated words, as the three command keys below are.
  router
      ->Group(queue, storage::StorageExchange(s.exchange),
              {.PrefetchCount = static_cast<int>(s.prefetch_count), .PrefetchSize = 0}, consumer,
              {rmq::WithNumWorkers(workers)})
      .Route("*.*.*", {rmq::middlewares::otel::Middleware("file-storage"), middleware::Log()})
      .Route("storage.cmd.delete", bind(&storage::Handler::DeleteFromStorage))
      .Route("storage.cmd.put", bind(&storage::Handler::Put))
      .Route("storage.cmd.get", bind(&storage::Handler::GetFileMetadata));
  return router;
}

}  // namespace file_storage::api::amqp
