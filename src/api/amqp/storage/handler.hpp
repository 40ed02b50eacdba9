// The three commands of the storage message API: put (a multipart body carrying the file),
// get (a file's metadata) and delete. Every command gets one reply and one answer to the
// broker: acknowledged on success, rejected without requeue on failure.
#pragma once

#include <memory>
#include <string>

#include "src/api/amqp/storage/response_publisher.hpp"
#include "src/usecases/use_case.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/rabbitmq/delivery_context.hpp"

namespace file_storage::api::amqp::storage {

class Handler {
 public:
  Handler(std::unique_ptr<ResponsePublisher> replies, const usecases::UseCase& use_cases)
      : replies_(std::move(replies)), use_cases_(use_cases) {}

  void Put(tools::rabbitmq::DeliveryContext& dc) const;
  void GetFileMetadata(tools::rabbitmq::DeliveryContext& dc) const;
  void DeleteFromStorage(tools::rabbitmq::DeliveryContext& dc) const;

 private:
  // Error reply, then rejection without requeue.
  void Fail(tools::rabbitmq::DeliveryContext& dc, const tools::Error& err) const;
  void ReplyMetadata(tools::rabbitmq::DeliveryContext& dc,
                     const tools::Result<repository::FileMetadata>& meta) const;

  std::unique_ptr<ResponsePublisher> replies_;
  const usecases::UseCase& use_cases_;
};

// The exchange of commands and replies: direct, durable.
tools::rabbitmq::ExchangeParams StorageExchange(const std::string& name);

// Makes the reply publisher on `exchange` (direct, durable); on failure "storage -
// NewHandler NewPublisher failed".
tools::Result<std::unique_ptr<Handler>> NewHandler(tools::rabbitmq::Connection& conn,
                                                   const usecases::UseCase& use_cases,
                                                   const std::string& exchange);

}  // namespace file_storage::api::amqp::storage
