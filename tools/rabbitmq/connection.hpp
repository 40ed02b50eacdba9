// The one broker connection of a process, kept alive: when the broker or the network ends it,
// a watcher thread dials a new one through a factory (retrying with the sigmoid backoff) and
// tells the subscribers that the connection is back, gone for good, or closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/amqp_connection.hpp"
#include "tools/rabbitmq/closable_queue.hpp"
#include "tools/rabbitmq/logger.hpp"

namespace tools::rabbitmq {

enum class EventKind { kClosed, kReconnected };

struct ConnectionEvent {
  EventKind kind;
  // Closed: the broker's error, nothing after Close. Reconnected: nothing when the connection
  // is back, the error when it is gone for good.
  std::optional<Error> error;
};

// A subscriber's queue of connection events. Every broadcast ends all subscriptions, so a
// queue receives at most one event per subscription: pushing never blocks and never drops, and
// an event that comes while the subscriber is busy waits for it.
using EventQueue = ClosableQueue<ConnectionEvent>;

// Dials a new AMQP connection to the same broker.
using ConnectionFactory = std::function<Result<std::shared_ptr<AmqpConnection>>()>;

struct ConnectionOptions {
  std::shared_ptr<const Logger> logger = DefaultLogger();
};
using ConnectionOption = std::function<void(ConnectionOptions&)>;
ConnectionOption ConnectionWithLogger(std::shared_ptr<const Logger> logger);

class Connection {
 public:
  // Starts the watcher on `first`. Never fails.
  Connection(std::shared_ptr<AmqpConnection> first, ConnectionFactory factory,
             const std::vector<ConnectionOption>& options = {});
  // Ends a running reconnection, closes the connection and joins the watcher.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Subscribes `queue` to the next closed (or reconnected) event and returns it. Once the
  // connection has ended for good, a new subscriber receives that last event at once.
  std::shared_ptr<EventQueue> NotifyClose(std::shared_ptr<EventQueue> queue);
  std::shared_ptr<EventQueue> NotifyReconnect(std::shared_ptr<EventQueue> queue);

  // False while reconnecting, after a failed reconnection and after Close.
  bool IsAlive() const { return !reconnecting_.load(); }
  // Closes the connection for good, also while a reconnection runs (which then ends); the
  // closed event follows. A second Close does nothing. `ctx` is used for the log records.
  void Close(const Context& ctx);

  // Operations of the current AMQP connection. While reconnecting it is the dead one, whose
  // operations fail.
  Result<std::shared_ptr<Channel>> OpenChannel();
  bool IsClosed() const;

 private:
  void WatchReconnect();
  Status AttemptReconnect(const Context& ctx);
  // `last`: the connection has ended for good.
  void Broadcast(EventKind kind, const std::optional<Error>& err, bool last);
  std::shared_ptr<EventQueue> Subscribe(std::vector<std::shared_ptr<EventQueue>>& list,
                                        std::shared_ptr<EventQueue> queue);
  std::shared_ptr<AmqpConnection> Current() const;

  mutable std::mutex handle_mu_;
  std::shared_ptr<AmqpConnection> conn_;
  ConnectionFactory factory_;
  // Set while a reconnection runs, after a failed one and after Close.
  std::atomic<bool> reconnecting_{false};
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards the two subscriber lists and the last event
  std::vector<std::shared_ptr<EventQueue>> notify_close_;
  std::vector<std::shared_ptr<EventQueue>> notify_reconnect_;
  std::optional<ConnectionEvent> last_event_;
  std::shared_ptr<const Logger> logger_;
  // Ends the watcher's backoff waits (Close, destruction).
  ContextWithCancel stop_;
  std::jthread watcher_;
};

}  // namespace tools::rabbitmq
