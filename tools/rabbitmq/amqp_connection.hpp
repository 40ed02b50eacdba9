// One AMQP 0-9-1 connection over rabbitmq-c, which is not thread-safe: every call into it is made
// under one mutex. An I/O thread reads the broker's frames, hands deliveries to the queue of their
// consumer (which its worker thread reads) and carries out the channel operations that wait for
// the broker's answer (declarations, consume, cancel, close). Publishes and acknowledgements
// expect no answer, so the calling thread sends them itself under the mutex: a command that is
// answered and acknowledged costs no hand-over to the I/O thread and back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/closable_queue.hpp"
#include "tools/rabbitmq/types.hpp"

namespace tools::rabbitmq {

struct DialSettings {
  std::string host = "127.0.0.1";
  int port = 5672;
  std::string user;
  std::string password;
  std::string vhost = "/";
  // Heartbeats let either side notice a peer that went silent: without data for two intervals
  // the connection counts as lost.
  std::chrono::seconds heartbeat{10};
  // Bounds connecting, the handshake and every synchronous request.
  std::chrono::seconds timeout{30};
  // Shown by the broker for this connection (client property "connection_name").
  std::string connection_name;
};

// The text of an operation on a connection or channel that is closed.
inline constexpr std::string_view kNotOpen =
    "Exception (504) Reason: \"channel/connection is not open\"";

// The deliveries of one consumer, in arrival order. Its size is bounded by the prefetch count
// the consumer's channel set before consuming.
using DeliveryQueue = ClosableQueue<Delivery>;

class AmqpConnection;
// What the I/O thread of a connection owns.
struct ConnectionState;

// A channel of an AmqpConnection. Operations that wait for the broker's answer are carried out
// by the connection's I/O thread, the others by the caller; the caller has the result either
// way. Safe to use from any thread.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::weak_ptr<AmqpConnection> conn, std::uint16_t id) : conn_(std::move(conn)), id_(id) {}

  std::uint16_t id() const { return id_; }

  Status ExchangeDeclare(const ExchangeParams& p);
  // Returns the queue's name (the broker's choice for an empty name).
  Result<std::string> QueueDeclare(const QueueParams& p);
  Status Qos(int prefetch_count, int prefetch_size, bool global);
  Status QueueBind(const std::string& queue, const std::string& exchange, const std::string& key,
                   const Table& args);
  // Starts a consumer; its deliveries (with this channel as acknowledger) go to the queue,
  // which ends when the consumer is cancelled or the channel or connection closes.
  Result<std::shared_ptr<DeliveryQueue>> Consume(const std::string& queue, const std::string& tag,
                                                 bool auto_ack, bool exclusive, bool no_local,
                                                 const Table& args);
  Status Cancel(const std::string& tag);
  Status Publish(const std::string& exchange, const std::string& key, bool mandatory,
                 bool immediate, const Publishing& msg);
  Status Ack(std::uint64_t tag, bool multiple);
  Status Nack(std::uint64_t tag, bool multiple, bool requeue);
  Status Close();

 private:
  // Runs `fn` on the connection's I/O thread while this channel is open.
  Status Do(const std::function<Status(ConnectionState&)>& fn);
  // Runs `fn` on the calling thread, for operations that send without waiting for an answer.
  Status Send(const std::function<Status(ConnectionState&)>& fn);

  std::weak_ptr<AmqpConnection> conn_;
  std::uint16_t id_;
};

class AmqpConnection : public std::enable_shared_from_this<AmqpConnection> {
 public:
  // Connects, logs in and starts the I/O thread.
  static Result<std::shared_ptr<AmqpConnection>> Dial(const DialSettings& settings);
  // Closes the connection if still open and joins the I/O thread.
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  Result<std::shared_ptr<Channel>> OpenChannel();
  // Closes the connection and waits for its end, which is then reported without an error.
  Status Close();
  bool IsClosed() const;
  // Blocks until the connection has ended: the broker's or the network's error, or nothing
  // when Close ended it.
  std::optional<Error> WaitClosed() const;

 private:
  friend class Channel;
  explicit AmqpConnection(std::unique_ptr<ConnectionState> state);

  // Runs `fn` on the I/O thread and waits for it; fails with kNotOpen once the connection
  // has ended.
  Status Run(const std::function<Status(ConnectionState&)>& fn);
  // Runs `fn` on the calling thread under state_mu_; fails with kNotOpen once the connection
  // has ended.
  Status RunNow(const std::function<Status(ConnectionState&)>& fn);
  void Loop();
  // One turn of the I/O thread before it waits: the queued requests, then every frame that has
  // arrived. False once the connection has ended.
  bool Step();

  std::unique_ptr<ConnectionState> state_;  // guarded by state_mu_
  // Held for every call into rabbitmq-c; never taken while holding mu_.
  std::mutex state_mu_;
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  struct Request {
    const std::function<Status(ConnectionState&)>* fn;
    Status* result;
    bool done = false;
  };
  std::deque<Request*> requests_;
  bool ended_ = false;
  std::optional<Error> end_error_;
  std::jthread io_;
};

}  // namespace tools::rabbitmq
