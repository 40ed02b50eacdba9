/*
 * Runs a delivery through its handlers and settles it with the broker. Handlers share one index
 * and the two flags acked_ and nacked_, which exclude each other and are set only after the send
 * succeeded. After a failed send the delivery therefore still counts as open, and either answer
 * can be tried again.
 */
#include "tools/rabbitmq/delivery_context.hpp"

namespace tools::rabbitmq {
namespace {

constexpr std::string_view kNackFailed =
    "tools rabbitmq DeliveryContext Nack failed: consumer [%v] error: %v";

}  // namespace

DeliveryContext::DeliveryContext(Context ctx, Delivery delivery,
                                 std::vector<ControllerFunc> handlers,
                                 std::shared_ptr<const Logger> logger)
    : ctx_(std::move(ctx)),
      delivery_(std::move(delivery)),
      handlers_(std::move(handlers)),
      logger_(std::move(logger)) {}

void DeliveryContext::Next() {
  // The index is shared by nested calls, so no handler runs twice. With handlers A and B, the
  // outer call runs A at 0; if A calls Next, B runs at 1 and the index becomes 2, then 3 once A
  // returns, which ends the outer loop.
  ++index_;
  while (static_cast<std::size_t>(index_) < handlers_.size()) {
    handlers_[static_cast<std::size_t>(index_)](*this);
    if (nacked_)
      return;
    ++index_;
  }
}

bool DeliveryContext::Ack() {
  if (nacked_) {
    logger_->WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Ack: message with key %s nacked",
                             delivery_.RoutingKey);
    return false;
  }
  // A repeated Ack reports success without sending a second acknowledgement for the tag.
  if (acked_)
    return true;
  Status st = delivery_.Acknowledger ? delivery_.Acknowledger->Ack(delivery_.DeliveryTag, false)
                                     : Status(Error("delivery not initialized"));
  if (!st) {
    logger_->WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Ack failed: %v", st.error());
    return false;
  }
  logger_->TracefWithCtx(ctx_, "tools: AMQP Consumer %v acknowledged", delivery_.RoutingKey);
  acked_ = true;
  return true;
}

bool DeliveryContext::Nack(bool requeue, const Error& err) {
  if (acked_) {
    logger_->WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Nack: message with key %s acked",
                             delivery_.RoutingKey);
    return false;
  }
  if (nacked_) {
    logger_->WarningfWithCtx(
        ctx_, "tools rabbitmq DeliveryContext Nack: message with key %s already nacked",
        delivery_.RoutingKey);
    return false;
  }
  // Logged before the send, so the reason for the rejection is recorded even when the send fails.
  logger_->ErrorfWithCtx(ctx_, kNackFailed, delivery_.RoutingKey, err);
  Status st = delivery_.Acknowledger
                  ? delivery_.Acknowledger->Nack(delivery_.DeliveryTag, false, requeue)
                  : Status(Error("delivery not initialized"));
  if (!st) {
    logger_->ErrorfWithCtx(ctx_, kNackFailed, delivery_.RoutingKey, st.error());
    return false;
  }
  nacked_ = true;
  return true;
}

}  // namespace tools::rabbitmq
