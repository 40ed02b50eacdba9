/*
 * Turns each storage request into one use-case call and one answer. A handler binds the route's
 * path with bindPath, then a JSON body where the operation has one, calls the use case with a
 * UserContext made from the exchange's context, and answers 200. The first step that fails is
 * answered through the rest service and ends the handler, so no later step runs. The two upload
 * handlers bind a multipart form instead of a path and share Upload, which hands the part to the
 * use case through PartSource.
 */
#include "src/api/http/storage/handler.hpp"

#include "src/api/http/storage/requests.hpp"
#include "src/api/http/storage/response.hpp"

namespace file_storage::api::http::storage {

namespace {

using tools::http::Exchange;
using usecases::UserContext;

// The uploaded part as the use case reads it; the whole part has arrived, so its length is
// known.
class PartSource : public repository::ByteSource {
 public:
  PartSource(tools::http::FilePartReader& reader, std::int64_t length)
      : reader_(reader), length_(length) {}
  // The reader's result is passed on unchanged, so a short count or an error reaches the use case
  // as it is.
  tools::Result<std::size_t> Read(std::span<char> buffer) override {
    return reader_.Read(buffer.data(), buffer.size());
  }
  std::optional<std::int64_t> Length() const override { return length_; }

 private:
  // Borrowed: the reader must outlive this source.
  tools::http::FilePartReader& reader_;
  std::int64_t length_;
};

}  // namespace

// Path-based handlers run this first, so a bad path is answered before a body is bound or a use
// case is called.
tools::Status Handler::bindPath(Exchange& ex, RequestURIFilePath& uri) const {
  if (auto s = rest_.BindUri(ex, uri); !s.ok())
    return s;
  // No file name and no database text can hold a NUL byte: such a path names nothing. Answered
  // here, it cannot reach a lookup that would stop at the NUL, or one that refuses it as a fault.
  if (uri.RelativePath.find('\0') != std::string::npos)
    return usecases::FileInfoNotFound();
  return tools::Ok();
}

void Handler::GetFileMeta(Exchange& ex) const {
  RequestURIFilePath uri;
  if (auto s = bindPath(ex, uri); !s.ok())
    return rest_.ResponseError(ex, s.error());
  auto meta = use_case_.GetFileMeta(UserContext(ex.context()), uri.RelativePath);
  if (!meta)
    return rest_.ResponseError(ex, meta.error());
  ex.JSON(200, ResponseGetFileMeta(*meta));
}

void Handler::DeleteFile(Exchange& ex) const {
  RequestURIFilePath uri;
  if (auto s = bindPath(ex, uri); !s.ok())
    return rest_.ResponseError(ex, s.error());
  // This use case yields only a status, so there is nothing to describe and success is an empty
  // 200.
  if (auto s = use_case_.Delete(UserContext(ex.context()), uri.RelativePath); !s.ok())
    return rest_.ResponseError(ex, s.error());
  ex.Status(200);
}

void Handler::MakePermanent(Exchange& ex) const {
  RequestURIFilePath uri;
  if (auto s = bindPath(ex, uri); !s.ok())
    return rest_.ResponseError(ex, s.error());
  if (auto s = use_case_.MakePermanent(UserContext(ex.context()), uri.RelativePath); !s.ok())
    return rest_.ResponseError(ex, s.error());
  ex.Status(200);
}

void Handler::MakeTemporary(Exchange& ex) const {
  RequestURIFilePath uri;
  if (auto s = bindPath(ex, uri); !s.ok())
    return rest_.ResponseError(ex, s.error());
  RequestMakeTemporary body;
  if (auto s = rest_.Bind(ex, body, Binding::kJSON); !s.ok())
    return rest_.ResponseError(ex, s.error());
  // The value goes on in nanoseconds as bound: 5000000000 is five seconds.
  if (auto s = use_case_.MakeTemporary(UserContext(ex.context()), uri.RelativePath,
                                       body.TimeToLiveNanoseconds);
      !s.ok())
    return rest_.ResponseError(ex, s.error());
  ex.Status(200);
}

void Handler::MoveToStatic(Exchange& ex) const {
  RequestURIFilePath uri;
  if (auto s = bindPath(ex, uri); !s.ok())
    return rest_.ResponseError(ex, s.error());
  RequestMoveToStatic body;
  if (auto s = rest_.Bind(ex, body, Binding::kJSON); !s.ok())
    return rest_.ResponseError(ex, s.error());
  // The answer is built from the metadata the use case returns, not from the names in the request.
  auto meta = use_case_.MoveToStatic(UserContext(ex.context()), uri.RelativePath, body.BucketName,
                                     body.FileName);
  if (!meta)
    return rest_.ResponseError(ex, meta.error());
  ex.JSON(200, ResponseGetFileMeta(*meta));
}

void Handler::SaveToBucket(Exchange& ex) const {
  RequestURIFilePath uri;
  if (auto s = bindPath(ex, uri); !s.ok())
    return rest_.ResponseError(ex, s.error());
  // The path is the only input: unlike MoveToStatic, no target bucket or name is taken from the
  // request.
  auto meta = use_case_.SaveFileToBucket(UserContext(ex.context()), uri.RelativePath);
  if (!meta)
    return rest_.ResponseError(ex, meta.error());
  ex.JSON(200, ResponseGetFileMeta(*meta));
}

void Handler::UnpackZip(Exchange& ex) const {
  RequestURIFilePath uri;
  if (auto s = bindPath(ex, uri); !s.ok())
    return rest_.ResponseError(ex, s.error());
  // The call yields a single metadata record, so the answer is one object and not a list of
  // entries.
  auto meta = use_case_.UnpackZip(UserContext(ex.context()), uri.RelativePath);
  if (!meta)
    return rest_.ResponseError(ex, meta.error());
  ex.JSON(200, ResponseGetFileMeta(*meta));
}

void Handler::PutFile(Exchange& ex) const {
  RequestPutFile form;
  if (auto s = rest_.Bind(ex, form, Binding::kMultipart); !s.ok())
    return rest_.ResponseError(ex, s.error());
  // A lifetime has no meaning for a permanent upload, so 0 is passed.
  Upload(ex, form.File, false, 0);
}

void Handler::PutFileTmp(Exchange& ex) const {
  RequestPutFileTmp form;
  if (auto s = rest_.Bind(ex, form, Binding::kMultipart); !s.ok())
    return rest_.ResponseError(ex, s.error());
  Upload(ex, form.Put.File, true, form.TimeToLiveNanoseconds);
}

// `file` must not be null, as it is dereferenced at once; both callers take it from a form field
// marked required.
void Handler::Upload(Exchange& ex, const std::shared_ptr<tools::http::FormFile>& file,
                     bool temporary, std::int64_t time_to_live_ns) const {
  auto reader = file->Open();
  if (!reader)
    return rest_.ResponseError(ex, reader.error());
  // `reader` owns the open part and is declared before the source that refers to it, so it is
  // destroyed after it.
  PartSource source(**reader, file->Size());
  // File points at a local of this function, so it must not be used once Put has returned.
  auto meta =
      use_case_.Put(UserContext(ex.context()), usecases::RequestPut{.File = &source,
                                                                    .Filename = file->Filename(),
                                                                    .Temporary = temporary,
                                                                    .TimeToLive = time_to_live_ns});
  if (!meta)
    return rest_.ResponseError(ex, meta.error());
  ex.JSON(200, ResponseGetFileMeta(*meta));
}

}  // namespace file_storage::api::http::storage
