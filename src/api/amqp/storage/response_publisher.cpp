/*
 * Builds JSON replies and publishes them to whoever sent the request. The public methods fill an
 * envelope and pass it to Reply, which addresses it from the request's own fields. They differ in
 * what happens when publishing fails: ResponseFileMetadata returns the error so that the caller
 * can still reject the message, while the other two log it and return nothing.
 */
#include "src/api/amqp/storage/response_publisher.hpp"

#include <nlohmann/json.hpp>

#include "src/api/http/storage/response.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::api::amqp::storage {
namespace {

using nlohmann::ordered_json;

// Texts that are not valid UTF-8 (a stored original name, an error quoting one) are written
// with replacement characters, so encoding never fails and a reply is always sent.
std::string Envelope(bool success, const std::string& error, ordered_json response) {
  // ordered_json keeps insertion order, so a plain success reads
  // {"success":true,"error":"","response":null}.
  ordered_json body;
  body["success"] = success;
  body["error"] = error;
  body["response"] = std::move(response);
  // An indent of -1 puts the whole body on one line, and the false leaves non-ASCII characters
  // unescaped.
  return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

tools::Status ResponsePublisher::Reply(const tools::Context& ctx,
                                       const tools::rabbitmq::Delivery& request,
                                       std::string body) const {
  tools::rabbitmq::Publishing msg;
  msg.ContentType = "application/json";
  // The requester matches a reply to its request by this id, so it is passed back unchanged.
  msg.CorrelationId = request.CorrelationId;
  msg.Body = std::move(body);
  // The request's reply-to serves as the routing key, so the requester's queue has to be bound
  // under that key to receive the reply.
  return publisher_->Publish(ctx, request.ReplyTo, false, false, msg);
}

tools::Status ResponsePublisher::ResponseFileMetadata(const tools::Context& ctx,
                                                      const tools::rabbitmq::Delivery& request,
                                                      const repository::FileMetadata& meta) const {
  ordered_json response;
  response["relative_path"] = meta.RelativePath;
  response["name"] = meta.Name;
  response["original_name"] = meta.OriginalName;
  response["bucket_name"] = meta.BucketName;
  response["is_directory"] = meta.IsDirectory;
  response["create_date"] = http::storage::FormatRFC3339Nano(meta.CreateDate);
  // The status goes back to the caller because the request has not been settled yet and its
  // outcome depends on this publish.
  if (tools::Status st = Reply(ctx, request, Envelope(true, "", std::move(response))); !st)
    return tools::Wrap(st.error(), "ResponsePublisher ResponsePut Publish failed");
  return tools::Ok();
}

void ResponsePublisher::ResponseSuccess(const tools::Context& ctx,
                                        const tools::rabbitmq::Delivery& request) const {
  if (tools::Status st = Reply(ctx, request, Envelope(true, "", nullptr)); !st) {
    tools::logging::DefaultSystemLogger().ErrorfWithCtx(
        ctx, "ResponsePublisher ResponseSuccess Publish failed: %v", st.error());
  }
}

void ResponsePublisher::ResponseError(const tools::Context& ctx,
                                      const tools::rabbitmq::Delivery& request,
                                      const tools::Error& err) const {
  // The caller is already handling err, so a second failure here is logged instead of returned.
  if (tools::Status st = Reply(ctx, request, Envelope(false, err.Text(), nullptr)); !st) {
    tools::logging::DefaultSystemLogger().ErrorfWithCtx(
        ctx, "ResponsePublisher ResponseError Publish failed: %v", st.error());
  }
}

}  // namespace file_storage::api::amqp::storage
