// The context of one delivery as its handler chain sees it: the delivery, its channel, the
// position in the chain and the acknowledgement state, with Ack/Nack that answer the broker
// at most once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/amqp_connection.hpp"
#include "tools/rabbitmq/logger.hpp"
#include "tools/rabbitmq/types.hpp"

namespace tools::rabbitmq {

class DeliveryContext;
using ControllerFunc = std::function<void(DeliveryContext&)>;

class DeliveryContext {
 public:
  DeliveryContext(Context ctx, Delivery delivery, std::vector<ControllerFunc> handlers,
                  std::shared_ptr<const Logger> logger);

  // The context the handlers see; middlewares may replace it while the rest of the chain runs.
  const Context& ctx() const { return ctx_; }
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }
  operator const Context&() const { return ctx_; }  // NOLINT: serves as a request context

  const Delivery& delivery() const { return delivery_; }
  bool Acked() const { return acked_; }
  bool Nacked() const { return nacked_; }

  // Runs the rest of the chain; stops after a handler that rejected the delivery.
  void Next();

  // Decodes the body as JSON into `target` (anything nlohmann can convert to).
  template <class T>
  Status BindJSON(T& target) const {
    try {
      nlohmann::json::parse(delivery_.Body).get_to(target);
      return Ok();
    } catch (const nlohmann::json::exception& e) {
      return Wrap(Error(e.what()), "tools rabbitmq DeliveryContext BindJSON Unmarshal failed");
    }
  }

  // True when the delivery is (or already was) acknowledged.
  bool Ack();
  // True when this call rejected the delivery. `err` says why; it is logged.
  bool Nack(bool requeue, const Error& err);

 private:
  Context ctx_;
  Delivery delivery_;
  std::vector<ControllerFunc> handlers_;
  int index_ = -1;
  bool acked_ = false;
  bool nacked_ = false;
  std::shared_ptr<const Logger> logger_;
};

}  // namespace tools::rabbitmq
