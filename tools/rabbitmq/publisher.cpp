/*
 * Publishes to one exchange and survives reconnections of the shared Connection. New subscribes to
 * connection events, opens a channel, declares the exchange and starts a watcher, which repeats
 * the first three steps after each successful reconnection. Publish reads the current channel
 * under ch_mu_ for each attempt, so a retry picks up the channel the watcher has installed. When
 * the watcher ends, conn_closed_ tells Publish to stop retrying.
 */
#include "tools/rabbitmq/publisher.hpp"

#include "tools/backoff/backoff.hpp"
#include "tools/rabbitmq/headers_carrier.hpp"
#include "tools/tracing/trace_context.hpp"

namespace tools::rabbitmq {

PublisherOption PublisherWithRetries() {
  return [](PublisherOptions& o) { o.retry_publish = true; };
}

PublisherOption PublisherWithLogger(std::shared_ptr<const Logger> logger,
                                    std::function<std::string(const LogParams&)> formatter) {
  return [logger = std::move(logger), formatter = std::move(formatter)](PublisherOptions& o) {
    o.logger_cfg = LoggerConfig{logger, formatter};
  };
}

PublisherOption PublisherWithTraceInjection() {
  return [](PublisherOptions& o) { o.trace_injection = true; };
}

Publisher::Publisher(Connection& conn, ExchangeParams exchange, PublisherOptions options)
    : conn_(conn),
      exchange_(std::move(exchange)),
      options_(std::move(options)),
      close_(WithCancel(Context())) {}

Result<std::unique_ptr<Publisher>> Publisher::New(Connection& conn, ExchangeParams exchange,
                                                  const std::vector<PublisherOption>& options) {
  PublisherOptions o;
  for (const auto& option : options)
    option(o);
  if (!o.logger_cfg.logger)
    o.logger_cfg.logger = NopLogger();
  std::unique_ptr<Publisher> p(new Publisher(conn, std::move(exchange), std::move(o)));
  // Subscribing before the channel is opened lets an event that arrives meanwhile wait in the
  // queue until the watcher starts.
  auto events = p->Subscribe();
  if (Status st = p->PrepareChannel(); !st)
    return Wrap(st.error(), "tools rabbitmq NewPublisher prepareChannelAndTransport failed");
  // The raw pointer stays valid because the destructor joins this thread before the members go.
  p->watcher_ = std::jthread([raw = p.get(), events] { raw->Watch(events); });
  return p;
}

Publisher::~Publisher() {
  close_.cancel();
  // No thread exists yet when New gives up after a failed PrepareChannel.
  if (watcher_.joinable())
    watcher_.join();
}

std::shared_ptr<EventQueue> Publisher::Subscribe() {
  auto events = std::make_shared<EventQueue>();
  // One queue serves both subscriptions. If the connection has already ended for good, the first
  // call pushes the last event and closes the queue, so the second call's push is dropped and the
  // event arrives once.
  conn_.NotifyClose(events);
  conn_.NotifyReconnect(events);
  return events;
}

std::shared_ptr<Channel> Publisher::CurrentChannel() const {
  std::lock_guard lock(ch_mu_);
  return ch_;
}

Status Publisher::PrepareChannel() {
  auto channel = conn_.OpenChannel();
  if (!channel) {
    return Wrap(Wrap(channel.error(), "tools rabbitmq Publisher newChannel Channel failed"),
                "tools rabbitmq Publisher prepareChannelAndTransport newChannel failed");
  }
  {
    // The lock covers only the pointer, not the declaration that waits for the broker, so
    // CurrentChannel is not held up by a round trip.
    std::lock_guard lock(ch_mu_);
    ch_ = *channel;
  }
  if (Status st = (*channel)->ExchangeDeclare(exchange_); !st) {
    return Wrap(Wrap(st.error(), "tools rabbitmq Publisher declareAndBind ExchangeDeclare failed"),
                "tools rabbitmq Publisher prepareChannelAndTransport declareAndBind failed");
  }
  return Ok();
}

void Publisher::Watch(std::shared_ptr<EventQueue> events) {
  const std::shared_ptr<const Logger>& log = options_.logger_cfg.logger;
  const Context background;
  while (true) {
    // Yields nothing when Close or the destructor cancels close_.
    std::optional<ConnectionEvent> event = events->Pop(close_.ctx);
    if (!event)
      break;
    if (event->kind == EventKind::kClosed) {
      if (event->error)
        log->ErrorfWithCtx(background,
                           "tools rabbitmq Publisher watchReconnect NotifyClose failed: %v",
                           *event->error);
      break;
    }
    if (event->error) {
      log->ErrorfWithCtx(background,
                         "tools rabbitmq Publisher watchReconnect NotifyReconnect failed: %v",
                         *event->error);
      break;
    }
    // The broadcast ended the old subscription. Renewing it before the channel is prepared keeps a
    // connection loss during PrepareChannel from going unnoticed.
    events = Subscribe();
    if (Status st = PrepareChannel(); !st) {
      log->ErrorfWithCtx(
          background,
          "tools rabbitmq Publisher watchReconnect prepareChannelAndTransport failed: %v",
          st.error());
      break;
    }
    log->InfofWithCtx(background,
                      "tools rabbitmq Publisher watchReconnect reconnected successfully");
  }
  // Every way out of the loop ends here, since no new channel will be installed from now on.
  conn_closed_ = true;
}

Status Publisher::Publish(const Context& ctx, const std::string& key, bool mandatory,
                          bool immediate, const Publishing& msg) {
  const Publishing* to_send = &msg;
  Publishing traced;
  if (options_.trace_injection) {
    // The trace headers go into a copy because the caller's message is const. It is made once,
    // before the loop, so all attempts send the same headers.
    traced = msg;
    HeadersCarrier carrier(traced.Headers);
    tracing::Inject(
        ctx, [&](std::string_view name, std::string_view value) { carrier.Set(name, value); });
    to_send = &traced;
  }
  const LoggerConfig& cfg = options_.logger_cfg;
  auto backoff = NewBackoff(options_.max_timeout, {BackoffWithLogger(cfg.logger)});
  while (true) {
    std::shared_ptr<Channel> ch = CurrentChannel();
    Status st = ch ? ch->Publish(exchange_.Name, key, mandatory, immediate, *to_send)
                   : Status(Error(std::string(kNotOpen)));
    // Success means the message was sent; the broker does not answer a publish.
    if (st) {
      consecutive_errors_ = 0;
      const LogParams params{exchange_.Name, key};
      // Without a formatter, exchange "orders" and key "created" give "{orders created}".
      cfg.logger->InfolnWithCtx(ctx, cfg.formatter
                                         ? cfg.formatter(params)
                                         : "{" + params.ExchangeName + " " + params.Key + "}");
      return Ok();
    }
    cfg.logger->WarninglnWithCtx(ctx,
                                 "tools rabbitmq Publisher Publish failed: " + st.error().Text());
    ++consecutive_errors_;
    // Checked after a failed attempt, so even a publisher whose watcher has ended tries once and
    // returns that attempt's error.
    if (!options_.retry_publish || conn_closed_)
      return Wrap(st.error(), "tools rabbitmq Publisher Publish retryPublish failed");
    if (Status waited = backoff->BackoffRetry(ctx); !waited) {
      // An ended caller context is reported as the cause in preference to the backoff's own error.
      Error cause = ctx.Err() ? *ctx.Err() : waited.error();
      return Wrap(cause, "tools rabbitmq Publish BackoffRetry failed");
    }
  }
}

Status Publisher::Close() {
  // Stops the watcher's wait before closing the channel. The Connection itself stays open, as it
  // belongs to the caller.
  close_.cancel();
  std::shared_ptr<Channel> ch = CurrentChannel();
  if (!ch)
    return Ok();
  if (Status st = ch->Close(); !st)
    return Wrap(st.error(), "rabbitmq Publisher Close Close failed");
  return Ok();
}

}  // namespace tools::rabbitmq
