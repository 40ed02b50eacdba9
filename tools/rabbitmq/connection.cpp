/*
 * Keeps a broker connection usable by replacing its handle when it ends. The watcher thread blocks
 * in WaitClosed, then dials through the factory until a dial succeeds or the backoff wait fails,
 * swaps conn_, broadcasts the outcome and waits on the new handle. Callers work on a copy of the
 * handle taken under handle_mu_, while mu_ covers the subscriptions and the last event. A
 * broadcast empties both lists, so a subscriber that wants further events has to subscribe again.
 */
#include "tools/rabbitmq/connection.hpp"

#include "tools/backoff/backoff.hpp"

namespace tools::rabbitmq {
namespace {

constexpr std::chrono::seconds kReconnectMaxTimeout{15};

}  // namespace

ConnectionOption ConnectionWithLogger(std::shared_ptr<const Logger> logger) {
  return [logger = std::move(logger)](ConnectionOptions& o) { o.logger = logger; };
}

Connection::Connection(std::shared_ptr<AmqpConnection> first, ConnectionFactory factory,
                       const std::vector<ConnectionOption>& options)
    : conn_(std::move(first)), factory_(std::move(factory)), stop_(WithCancel(Context())) {
  ConnectionOptions o;
  for (const auto& option : options)
    option(o);
  // ConnectionOptions starts with DefaultLogger, so NopLogger is chosen only when an option set a
  // null logger.
  logger_ = o.logger ? o.logger : NopLogger();
  // Started last, because the thread uses conn_, stop_ and logger_ at once.
  watcher_ = std::jthread([this] { WatchReconnect(); });
}

Connection::~Connection() {
  // With closed_ set first, the watcher takes what follows for an orderly end. Cancelling ends a
  // backoff wait and closing the handle ends WaitClosed; the join relies on both.
  closed_ = true;
  stop_.cancel();
  if (auto current = Current())
    (void)current->Close();
  watcher_.join();
}

std::shared_ptr<AmqpConnection> Connection::Current() const {
  std::lock_guard lock(handle_mu_);
  return conn_;
}

std::shared_ptr<EventQueue> Connection::Subscribe(std::vector<std::shared_ptr<EventQueue>>& list,
                                                  std::shared_ptr<EventQueue> queue) {
  // Broadcast holds the same mutex, so a queue is either listed before a broadcast or added after
  // it, and then finds last_event_ if that broadcast was the final one.
  std::lock_guard lock(mu_);
  if (last_event_) {
    queue->Push(*last_event_);
    queue->Close();
  } else {
    list.push_back(queue);
  }
  return queue;
}

std::shared_ptr<EventQueue> Connection::NotifyClose(std::shared_ptr<EventQueue> queue) {
  return Subscribe(notify_close_, std::move(queue));
}

std::shared_ptr<EventQueue> Connection::NotifyReconnect(std::shared_ptr<EventQueue> queue) {
  return Subscribe(notify_reconnect_, std::move(queue));
}

void Connection::Close(const Context& ctx) {
  if (closed_.exchange(true))
    return;
  reconnecting_ = true;
  stop_.cancel();
  if (Status st = Current()->Close(); !st)
    logger_->ErrorfWithCtx(ctx, "tools rabbitmq Connection Close Close failed: %v", st.error());
}

Result<std::shared_ptr<Channel>> Connection::OpenChannel() {
  return Current()->OpenChannel();
}

bool Connection::IsClosed() const {
  return Current()->IsClosed();
}

void Connection::WatchReconnect() {
  const Context ctx = stop_.ctx;
  while (true) {
    logger_->InfofWithCtx(ctx, "tools rabbitmq Connection watchReconnect start");
    std::optional<Error> err = Current()->WaitClosed();
    if (!err || closed_) {
      Broadcast(EventKind::kClosed, std::nullopt, true);
      return;
    }
    logger_->WarningfWithCtx(ctx, "tools rabbitmq Connection watchReconnect NotifyClose failed: %v",
                             *err);
    if (Status st = AttemptReconnect(ctx); !st) {
      // Close during the attempts ends them: that is an orderly close, not a lost connection.
      if (closed_) {
        Broadcast(EventKind::kClosed, std::nullopt, true);
        return;
      }
      logger_->ErrorfWithCtx(ctx, "tools rabbitmq Connection attemptReconnect failed: %v",
                             st.error());
      Broadcast(EventKind::kReconnected, st.error(), true);
      return;
    }
    logger_->InfofWithCtx(ctx,
                          "tools rabbitmq Connection attemptReconnect reconnected successfully");
    Broadcast(EventKind::kReconnected, std::nullopt, false);
  }
}

Status Connection::AttemptReconnect(const Context& ctx) {
  auto backoff = NewBackoff(kReconnectMaxTimeout, {BackoffWithLogger(logger_)});
  reconnecting_ = true;
  while (true) {
    // Called before each dial, the first included, so a failed factory call cannot turn into a
    // busy loop.
    if (Status st = backoff->BackoffRetry(ctx); !st)
      return Wrap(st.error(), "tools rabbitmq Connection attemptReconnect BackoffRetry failed");
    auto dialled = factory_();
    if (!dialled) {
      logger_->InfofWithCtx(
          ctx, "tools rabbitmq Connection attemptReconnect connectionFactory failed: %s",
          dialled.error());
      continue;
    }
    {
      // closed_ is read after this swap, while Close sets it before it reads the handle. So either
      // Close finds the new connection, or the check below sees closed_ and closes it.
      std::lock_guard lock(handle_mu_);
      conn_ = std::move(*dialled);
    }
    // A Close that came during the dial missed the new connection.
    if (closed_) {
      (void)Current()->Close();
      return Wrap(Error("connection closed"),
                  "tools rabbitmq Connection attemptReconnect BackoffRetry failed");
    }
    // Cleared before WatchReconnect broadcasts, so that IsAlive already answers true when a
    // subscriber learns of the new connection.
    reconnecting_ = false;
    return Ok();
  }
}

void Connection::Broadcast(EventKind kind, const std::optional<Error>& err, bool last) {
  std::lock_guard lock(mu_);
  if (last)
    last_event_ = ConnectionEvent{kind, err};
  std::vector<std::shared_ptr<EventQueue>> taken =
      kind == EventKind::kClosed ? std::move(notify_close_) : std::move(notify_reconnect_);
  // A queue may be in both lists, as a Publisher's is. It gets its event through the taken list,
  // and its other entry is dropped here.
  notify_close_.clear();
  notify_reconnect_.clear();
  logger_->InfofWithCtx(Context(), kind == EventKind::kClosed
                                       ? "tools rabbitmq Connection broadcastClose"
                                       : "tools rabbitmq Connection broadcastReconnect");
  for (const auto& queue : taken) {
    // Push has to come before Close, since a closed queue drops what is pushed.
    queue->Push({kind, err});
    queue->Close();
  }
}

}  // namespace tools::rabbitmq
