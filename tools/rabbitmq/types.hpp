// The values the messaging toolkit exchanges with the broker: header tables, deliveries,
// publishings and the parameters of exchanges, queues, prefetch and consumers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tools::rabbitmq {

// One header value. Values of other AMQP kinds (arrays, nested tables, decimals) are not kept.
using FieldValue = std::variant<std::string, std::int64_t, double, bool>;
using Table = std::map<std::string, FieldValue>;

// The basic properties of a message; an empty text or a zero number is an absent property.
struct Properties {
  Table Headers;
  std::string ContentType;
  std::string ContentEncoding;
  std::uint8_t DeliveryMode = 0;  // 1 transient, 2 persistent
  std::uint8_t Priority = 0;
  std::string CorrelationId;
  std::string ReplyTo;
  std::string Expiration;
  std::string MessageId;
  std::uint64_t Timestamp = 0;  // seconds since the epoch
  std::string Type;
  std::string UserId;
  std::string AppId;
};

struct Publishing : Properties {
  std::string Body;
};

class Channel;

struct Delivery : Properties {
  std::string ConsumerTag;
  std::uint64_t DeliveryTag = 0;
  bool Redelivered = false;
  std::string Exchange;
  std::string RoutingKey;
  std::string Body;
  // The channel that acknowledges this delivery; null for a delivery made by hand.
  std::shared_ptr<Channel> Acknowledger;
};

struct ExchangeParams {
  std::string Name;
  std::string Kind;
  bool Durable = false;
  bool AutoDelete = false;
  bool Internal = false;
  bool NoWait = false;
  Table Args;
};

struct QueueParams {
  std::string Name;
  bool Durable = false;
  bool AutoDelete = false;
  bool Exclusive = false;
  bool NoWait = false;
  Table Args;
};

struct QualityOfService {
  int PrefetchCount = 0;
  int PrefetchSize = 0;
};

struct ConsumerParams {
  std::string ConsumerName;
  bool AutoAck = false;
  Table ConsumerArgs;
};

}  // namespace tools::rabbitmq
