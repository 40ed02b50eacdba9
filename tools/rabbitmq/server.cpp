/*
 * Runs the consumers of a router's groups on a shared connection. ListenAndServe subscribes to
 * connection events, lets BindGroup open and set up the channels, starts one Worker thread per
 * channel and then waits for an event: a reconnection starts the round again, a close ends it.
 * Shutdown, meant for another thread while ListenAndServe blocks, cancels the consumers and waits
 * for running_workers_ to reach zero before closing the connection. mu_ guards what both sides
 * share: the channels, the threads, their count and the shutdown flag.
 */
#include "tools/rabbitmq/server.hpp"

namespace tools::rabbitmq {

ServerOption ServerWithLogger(std::shared_ptr<const Logger> logger) {
  return [logger = std::move(logger)](ServerOptions& o) { o.logger = logger; };
}

Server::Server(Connection& conn, const Router& router, const std::vector<ServerOption>& options)
    : conn_(conn), router_(router), work_(WithCancel(Context())) {
  ServerOptions o;
  for (const auto& option : options)
    option(o);
  // Without the option the default logger stays; an option carrying a null logger ends up with
  // NopLogger.
  logger_ = o.logger ? o.logger : NopLogger();
}

Server::~Server() {
  work_.cancel();
  JoinWorkers();
}

// The threads are swapped out under the lock but joined without it: a worker takes mu_ to lower
// running_workers_ before it ends, so joining under the lock would deadlock.
void Server::JoinWorkers() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  workers.clear();  // joins
}

Status Server::BindGroup(const RouterGroup& group) {
  for (int i = 0; i < group.workers(); ++i) {
    auto channel = conn_.OpenChannel();
    if (!channel) {
      return Wrap(Wrap(channel.error(), "tools rabbitmq Server newChannel Channel failed"),
                  "tools rabbitmq Server bindGroup newChannel failed");
    }
    {
      // Recorded before the declarations, so a Shutdown that begins meanwhile finds the channel;
      // the broker calls below run without the lock.
      std::lock_guard lock(mu_);
      group_channels_[&group].push_back(*channel);
    }
    Channel& ch = **channel;
    if (Status st = ch.ExchangeDeclare(group.exchange()); !st)
      return Wrap(st.error(), "tools rabbitmq Server bindGroup ExchangeDeclare failed");
    auto queue = ch.QueueDeclare(group.queue());
    if (!queue)
      return Wrap(queue.error(), "tools rabbitmq Server bindGroup QueueDeclare failed");
    // Set before ListenAndServe starts the consumer on this channel, so the limit holds from the
    // first delivery.
    if (Status st = ch.Qos(group.qos().PrefetchCount, group.qos().PrefetchSize, false); !st)
      return Wrap(st.error(), "tools rabbitmq Server bindGroup Qos failed");
    for (const std::string& key : group.bindings()) {
      if (Status st = ch.QueueBind(*queue, group.exchange().Name, key, {}); !st)
        return Wrap(st.error(), "tools rabbitmq Server bindGroup QueueBind failed");
    }
  }
  return Ok();
}

Status Server::ListenAndServe(const Context& ctx) {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (shutting_down_)
        return Ok();
    }
    // Subscribed before binding, so a connection lost while binding is not missed.
    auto events = std::make_shared<EventQueue>();
    conn_.NotifyClose(events);
    conn_.NotifyReconnect(events);
    logger_->InfofWithCtx(ctx, "tools rabbitmq Server ListenAndServe started listening");

    bool stopping = false;
    Status bound = [&]() -> Status {
      for (const auto& group : router_.groups()) {
        if (Status st = BindGroup(*group); !st)
          return Wrap(st.error(), "tools rabbitmq Server ListenAndServe bindGroup failed");
      }
      // Held until the last consumer has started. Shutdown therefore either sets its flag first
      // and none start, or comes afterwards and sees all of them to cancel and wait for.
      std::lock_guard lock(mu_);
      // A shutdown that began while the groups were bound has cancelled the consumers it saw;
      // one started now would hold the shutdown until its time runs out.
      if (shutting_down_) {
        stopping = true;
        return Ok();
      }
      for (const auto& group : router_.groups()) {
        const ConsumerParams& c = group->consumer();
        for (const auto& channel : group_channels_[group.get()]) {
          auto deliveries = channel->Consume(group->queue().Name, c.ConsumerName, c.AutoAck, false,
                                             false, c.ConsumerArgs);
          if (!deliveries)
            return Wrap(deliveries.error(), "tools rabbitmq Server ListenAndServe Consume failed");
          // Counted here, not in the thread, so that Shutdown cannot read zero while a new thread
          // has yet to run.
          ++running_workers_;
          workers_.emplace_back(
              [this, d = *deliveries, g = group.get()] { Worker(std::move(d), *g); });
        }
      }
      return Ok();
    }();
    if (stopping)
      return Ok();
    // A failure on a connection that is going away waits for what becomes of it.
    if (!bound && conn_.IsAlive() && !conn_.IsClosed())
      return bound;

    // Waits on an empty context, so the end of ctx does not interrupt it; a queue that yields no
    // event counts as a normal end.
    std::optional<ConnectionEvent> event = events->Pop(Context());
    if (!event)
      return Ok();
    if (event->kind == EventKind::kClosed) {
      if (event->error)
        return Wrap(*event->error, "tools rabbitmq Server ListenAndServe NotifyClose failed");
      return Ok();
    }
    if (event->error)
      return Wrap(*event->error, "tools rabbitmq Server ListenAndServe NotifyReconnect failed");
    // The old channels died with the old connection; their workers end with their streams.
    {
      std::lock_guard lock(mu_);
      group_channels_.clear();
    }
    // Called after the block above has released mu_, which JoinWorkers locks itself.
    JoinWorkers();
  }
}

void Server::Worker(std::shared_ptr<DeliveryQueue> deliveries, const RouterGroup& group) {
  while (std::optional<Delivery> d = deliveries->Pop()) {
    logger_->TracefWithCtx(work_.ctx,
                           "tools rabbitmq Server worker: received message with routingKey %s",
                           d->RoutingKey);
    // The key is looked up, and the result tested for emptiness, before the delivery and the
    // handlers are moved into the context below.
    std::vector<ControllerFunc> handlers = group.engine().Route(d->RoutingKey);
    const bool routed = !handlers.empty();
    DeliveryContext dc(work_.ctx, std::move(*d), std::move(handlers), logger_);
    if (!routed && dc.delivery().Acknowledger) {
      // Nobody will ever answer it: left unacknowledged it would hold a prefetch slot and come
      // back after every reconnection.
      dc.Nack(false, Error("tools rabbitmq Server worker: no route for the routing key"));
      continue;
    }
    dc.Next();
  }
  {
    std::lock_guard lock(mu_);
    --running_workers_;
  }
  idle_cv_.notify_all();
}

Status Server::Shutdown(const Context& ctx) {
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> consumers;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    for (const auto& [group, channels] : group_channels_) {
      for (const auto& channel : channels)
        consumers.emplace_back(group->consumer().ConsumerName, channel);
    }
  }
  // Works on copies, without mu_, so finishing workers can still lock it; a failed cancel does not
  // keep the remaining consumers from being cancelled.
  for (const auto& [tag, channel] : consumers)
    (void)channel->Cancel(tag);

  Status result;
  {
    // Registered before mu_ is locked below, because the callback locks it. Taking the lock there
    // keeps the notification from falling between the waiter's check of ctx and its sleep.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      idle_cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return running_workers_ == 0 || ctx.Done(); });
    // Decided by the count, not by ctx: if the last worker finished just as ctx ended, the
    // shutdown still succeeded.
    if (running_workers_ != 0) {
      result = Error("tools rabbitmq Server Shutdown interrupted");
      work_.cancel();
    }
  }
  conn_.Close(ctx);
  return result;
}

}  // namespace tools::rabbitmq
