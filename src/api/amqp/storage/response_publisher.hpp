// The replies of the storage message API: a JSON envelope {"success", "error", "response"}
// published to the command's exchange with the request's reply-to as routing key and its
// correlation id.
#pragma once

#include <memory>
#include <string>

#include "src/repository/metadata.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/rabbitmq/publisher.hpp"

namespace file_storage::api::amqp::storage {

class ResponsePublisher {
 public:
  explicit ResponsePublisher(std::unique_ptr<tools::rabbitmq::Publisher> publisher)
      : publisher_(std::move(publisher)) {}

  // "success" true with the file's description.
  tools::Status ResponseFileMetadata(const tools::Context& ctx,
                                     const tools::rabbitmq::Delivery& request,
                                     const repository::FileMetadata& meta) const;
  // "success" true without a payload; failures are logged.
  void ResponseSuccess(const tools::Context& ctx, const tools::rabbitmq::Delivery& request) const;
  // "success" false with the error's text; failures are logged.
  void ResponseError(const tools::Context& ctx, const tools::rabbitmq::Delivery& request,
                     const tools::Error& err) const;

 private:
  tools::Status Reply(const tools::Context& ctx, const tools::rabbitmq::Delivery& request,
                      std::string body) const;

  std::unique_ptr<tools::rabbitmq::Publisher> publisher_;
};

}  // namespace file_storage::api::amqp::storage
