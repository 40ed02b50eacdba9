/*
 * Turns broker messages into use case calls and their results into replies. Put and
 * GetFileMetadata check the message, run the use case and leave the ending to ReplyMetadata, while
 * DeleteFromStorage ends by itself. Failures before a reply was tried go through Fail, and a
 * handler returns right after it so that a message is not settled twice. NewHandler builds the
 * reply publisher that these paths share.
 */
#include "src/api/amqp/storage/handler.hpp"

#include <algorithm>
#include <cstring>

#include "tools/http/multipart.hpp"

namespace file_storage::api::amqp::storage {
namespace {

// The file part's content, read in place from the delivery's body.
class ViewSource final : public repository::ByteSource {
 public:
  explicit ViewSource(std::string_view data) : data_(data) {}
  tools::Result<std::size_t> Read(std::span<char> buffer) override {
    // The view shrinks from the front as it is read, so once the content is used up n is 0, which
    // marks the end.
    const std::size_t n = std::min(buffer.size(), data_.size());
    std::memcpy(buffer.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  // The bytes still unread, not the original size: after 4 of 10 bytes are read this gives 6.
  std::optional<std::int64_t> Length() const override {
    return static_cast<std::int64_t>(data_.size());
  }

 private:
  std::string_view data_;
};

struct RelativePathRequest {
  std::string relative_path;
};

void from_json(const nlohmann::json& j, RelativePathRequest& r) {
  // at() throws when the key is absent, so a missing path is not taken for an empty one.
  j.at("relative_path").get_to(r.relative_path);
}

}  // namespace

void Handler::Fail(tools::rabbitmq::DeliveryContext& dc, const tools::Error& err) const {
  replies_->ResponseError(dc, dc.delivery(), err);
  dc.Nack(false, err);
}

void Handler::ReplyMetadata(tools::rabbitmq::DeliveryContext& dc,
                            const tools::Result<repository::FileMetadata>& meta) const {
  if (!meta) {
    Fail(dc, meta.error());
    return;
  }
  // Here the reply itself could not be published, so the message is rejected without trying an
  // error reply over the same publisher.
  if (tools::Status st = replies_->ResponseFileMetadata(dc, dc.delivery(), *meta); !st) {
    dc.Nack(false, st.error());
    return;
  }
  dc.Ack();
}

void Handler::Put(tools::rabbitmq::DeliveryContext& dc) const {
  std::string media_type;
  auto params = tools::http::ParseHeaderParams(dc.delivery().ContentType, &media_type);
  if (!params) {
    Fail(dc, params.error());
    return;
  }
  auto boundary = params->find("boundary");
  if (boundary == params->end() || boundary->second.empty()) {
    Fail(dc, tools::Error("no multipart boundary param in Content-Type"));
    return;
  }
  auto part = tools::http::FirstPart(dc.delivery().Body, boundary->second);
  if (!part) {
    Fail(dc, part.error());
    return;
  }
  // The stored name takes its extension from the uploader's: a nameless part is no file.
  if (part->filename.empty()) {
    Fail(dc, tools::Error("the first part has no file name"));
    return;
  }
  // content points into the delivery's body and lives on this stack frame, so the use case must be
  // done with it when Put returns.
  ViewSource content(part->content);
  usecases::RequestPut req{.File = &content, .Filename = part->filename};
  ReplyMetadata(dc, use_cases_.Put(dc.ctx(), req));
}

void Handler::GetFileMetadata(tools::rabbitmq::DeliveryContext& dc) const {
  RelativePathRequest req;
  if (tools::Status st = dc.BindJSON(req); !st) {
    Fail(dc, st.error());
    return;
  }
  ReplyMetadata(dc, use_cases_.GetFileMeta(dc.ctx(), req.relative_path));
}

void Handler::DeleteFromStorage(tools::rabbitmq::DeliveryContext& dc) const {
  RelativePathRequest req;
  if (tools::Status st = dc.BindJSON(req); !st) {
    Fail(dc, st.error());
    return;
  }
  if (tools::Status st = use_cases_.Delete(dc.ctx(), req.relative_path); !st) {
    Fail(dc, st.error());
    return;
  }
  // ResponseSuccess returns no status, so a deletion that was carried out is acknowledged even if
  // its reply could not be published.
  replies_->ResponseSuccess(dc, dc.delivery());
  dc.Ack();
}

// Shared by the consumer's router and the reply publisher. RabbitMQ refuses to redeclare an
// exchange with different properties, so both sides must take them from here.
tools::rabbitmq::ExchangeParams StorageExchange(const std::string& name) {
  tools::rabbitmq::ExchangeParams exchange;
  exchange.Name = name;
  exchange.Kind = "direct";
  exchange.Durable = true;
  return exchange;
}

tools::Result<std::unique_ptr<Handler>> NewHandler(tools::rabbitmq::Connection& conn,
                                                   const usecases::UseCase& use_cases,
                                                   const std::string& exchange) {
  auto publisher = tools::rabbitmq::Publisher::New(conn, StorageExchange(exchange));
  if (!publisher)
    return tools::Wrap(publisher.error(), "storage - NewHandler NewPublisher failed");
  // The handler owns the publisher but only refers to use_cases, which must outlive it.
  return std::make_unique<Handler>(std::make_unique<ResponsePublisher>(std::move(*publisher)),
                                   use_cases);
}

}  // namespace file_storage::api::amqp::storage
