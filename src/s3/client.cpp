/*
 * Turns object and bucket operations into HTTP requests to an S3-compatible store, and its answers
 * into results or errors. The calls share one immutable Impl holding the options and the
 * transport; a client without it refuses before any request is sent. PutObject picks a single PUT
 * or a multipart upload by size, and a source of unknown length starts on the multipart path but
 * ends as a PUT if it proves short. Ranged reads judge the HTTP status themselves, because a range
 * past the end is an answer, not a failure. Bulk deletes go out in batches, which BulkRemover
 * fills key by key until Finish sends the rest.
 */
#include "src/s3/client.hpp"

#include <algorithm>
#include <charconv>

#include "src/s3/object_reader.hpp"
#include "src/s3/xml.hpp"
#include "tools/http/file_response.hpp"

namespace file_storage::s3 {
namespace {

// An abort runs when the caller's context may have ended already (that may be why the upload
// failed); it gets a context of its own so that the parts are still removed.
constexpr auto kAbortTimeout = std::chrono::seconds(30);

// Carries only text and no S3ErrorDetail, so tests such as IsNoSuchKey answer false for it.
// RemoveObject and BucketExists therefore cannot mistake an empty client for a missing key or
// bucket.
tools::Error EmptyClient() {
  return tools::Error(std::string(kEmptyClientError));
}

std::string Unquote(std::string_view text) {
  // The length test keeps a lone quote character as it is. A weak ETag such as W/"abc" does not
  // start with a quote and also passes through unchanged.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  return std::string(text);
}

std::int64_t ToInt(std::string_view text) {
  std::int64_t value = 0;
  // The result of from_chars is not looked at: text that does not start with a number, or one that
  // overflows, leaves value at 0, and parsing stops at the first character that is not a digit, so
  // "12x" gives 12.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The facts of an object from the headers of a GET or HEAD answer.
ObjectInfo InfoFromHeaders(std::string_view key, const Response& response) {
  ObjectInfo info;
  info.key = std::string(key);
  if (auto length = response.Header("content-length"))
    info.size = ToInt(*length);
  // Comes after Content-Length on purpose, to overwrite it. For a 206 with "bytes 0-99/1234",
  // Content-Length gives 100, the length of the part, and this step replaces it with 1234, the
  // size of the object.
  if (auto range = response.Header("content-range")) {
    // "bytes 0-99/1234": the whole object's size follows the slash.
    const auto slash = range->rfind('/');
    if (slash != std::string_view::npos && range->substr(slash + 1) != "*")
      info.size = ToInt(range->substr(slash + 1));
  }
  if (auto etag = response.Header("etag"))
    info.etag = Unquote(*etag);
  if (auto type = response.Header("content-type"))
    info.content_type = std::string(*type);
  if (auto modified = response.Header("last-modified")) {
    // A date that does not parse leaves last_modified at its default instead of failing the whole
    // read.
    if (auto t = tools::http::ParseHTTPDate(*modified))
      info.last_modified = *t;
  }
  return info;
}

// A GET of bytes [offset, end) of the object; with an ETag, only of that version of it.
Request RangeRequest(std::string_view bucket, std::string_view key, std::int64_t offset,
                     std::int64_t end, std::string_view etag) {
  Request request{.method = "GET", .bucket = std::string(bucket), .key = std::string(key)};
  // HTTP ranges include their last byte while `end` does not: offset 0 and end 100 become
  // "bytes=0-99". Callers must pass an end greater than offset, as an empty range cannot be
  // written in this form.
  request.headers.emplace_back("Range",
                               "bytes=" + std::to_string(offset) + "-" + std::to_string(end - 1));
  // InfoFromHeaders strips the quotes from an ETag, so they are put back here; If-Match compares
  // the quoted form.
  if (!etag.empty())
    request.headers.emplace_back("If-Match", "\"" + std::string(etag) + "\"");
  return request;
}

// Whether a ranged GET got its bytes: a part, or the whole object when it was asked for from
// the start (a store may ignore the range).
bool RangeAnswered(long status, std::int64_t offset) {
  // A 200 carries the object from byte 0. For offset 0 those are the wanted bytes, but for offset
  // 100 they would be taken for bytes from the wrong place, so there only 206 will do.
  return status == 206 || (status == 200 && offset == 0);
}

// Reads from `source` until `buffer` is full or the source ends.
tools::Result<std::size_t> ReadFull(Reader& source, std::span<char> buffer) {
  std::size_t filled = 0;
  // One Read may deliver less than was asked for without the source being at its end, so reading
  // goes on until a Read returns 0. PutMultipart relies on this: a count below the buffer size
  // means that the source has ended. An error discards the count of what was read before it.
  while (filled < buffer.size()) {
    auto n = source.Read(buffer.subspan(filled));
    if (!n.ok())
      return n.error();
    if (*n == 0)
      break;
    filled += *n;
  }
  return filled;
}

// A slice of `source` of a known length: one part of a multipart upload.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& source, std::int64_t limit) : source_(source), left_(limit) {}
  tools::Result<std::size_t> Read(std::span<char> buffer) override {
    // Reports the end of the part although the source may have more; the next part's reader
    // carries on from there.
    if (left_ == 0)
      return std::size_t{0};
    // Never asks the source for more than the part has left, since bytes taken beyond it would be
    // lost to the next part. With 10 bytes left and a buffer of 4096, only the first 10 bytes of
    // the buffer are offered.
    auto n = source_.Read(buffer.first(std::min<std::size_t>(buffer.size(), left_)));
    if (n.ok())
      left_ -= static_cast<std::int64_t>(*n);
    return n;
  }

 private:
  // Borrowed, not owned: the source has to outlive this reader and is advanced by it.
  Reader& source_;
  std::int64_t left_;
};

bool ValidEndpoint(std::string_view endpoint) {
  if (endpoint.empty() || endpoint.find_first_of("/?#@ \t") != std::string_view::npos)
    return false;
  const auto colon = endpoint.rfind(':');
  // No port, or a bracketed IPv6 address without one.
  if (colon == std::string_view::npos || (endpoint.front() == '[' && endpoint.back() == ']'))
    return true;
  // The last colon is the one that counts, so "[::1]:9000" yields the port "9000" and not a piece
  // of the address.
  const std::string_view port = endpoint.substr(colon + 1);
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The only place that fills impl_. All checks come before the options are moved into Impl, and
// nothing changes them afterwards, so the other methods use them without checking again.
tools::Result<Client> Client::New(ClientOptions options) {
  if (!ValidEndpoint(options.transport.endpoint))
    return tools::Error("s3 endpoint \"" + options.transport.endpoint +
                        "\" is not a host with an optional port");
  // This also rules out zero and negative sizes, which PutMultipart could not use: it sizes its
  // memory buffer and its parts by this value.
  if (options.part_size < kMinPartSize)
    return tools::Error("s3 part size " + std::to_string(options.part_size) +
                        " is below the store's minimum of 5 MiB");
  if (options.read_window == 0)
    return tools::Error("s3 read window is empty");
  Client client;
  client.impl_ = std::make_shared<const Impl>(std::move(options));
  return client;
}

tools::Result<ObjectInfo> Client::PutObject(const tools::Context& ctx, std::string_view bucket,
                                            std::string_view key, Reader& source, std::int64_t size,
                                            const PutOptions& options) const {
  if (Empty())
    return tools::Wrap(EmptyClient(), "s3 Client PutObject failed");
  // Sizes from 0 to part_size inclusive take the single PUT. A negative size means unknown length
  // and goes to PutMultipart together with the large ones, because the length has to be found by
  // reading.
  tools::Result<ObjectInfo> result = size >= 0 && size <= impl_->options.part_size
                                         ? PutSingle(ctx, bucket, key, &source, {}, size, options)
                                         : PutMultipart(ctx, bucket, key, source, size, options);
  if (!result.ok())
    return tools::Wrap(result.error(), "s3 Client PutObject failed");
  return result;
}

// Sends either `source`, streamed with `size` as its length, or `body` when source is null;
// PutMultipart uses the second form for bytes it already holds. The returned facts come from the
// arguments and the answer's ETag, without a further request, so last_modified keeps its default.
tools::Result<ObjectInfo> Client::PutSingle(const tools::Context& ctx, std::string_view bucket,
                                            std::string_view key, Reader* source,
                                            std::string_view body, std::int64_t size,
                                            const PutOptions& options) const {
  Request request{.method = "PUT", .bucket = std::string(bucket), .key = std::string(key)};
  if (!options.content_type.empty())
    request.headers.emplace_back("Content-Type", options.content_type);
  if (source != nullptr) {
    request.source = source;
    request.source_length = size;
  } else {
    request.body = body;
  }
  auto response = impl_->transport.PerformOk(ctx, request);
  if (!response.ok())
    return response.error();
  ObjectInfo info;
  info.key = std::string(key);
  info.size = size;
  info.content_type = options.content_type;
  if (auto etag = response->Header("etag"))
    info.etag = Unquote(*etag);
  return info;
}

// Runs in three steps: initiate to get an upload id, send numbered parts, then complete with the
// list of their ETags. Once the id is known, each failure must leave through `abort`, or the parts
// already sent would stay in the store.
tools::Result<ObjectInfo> Client::PutMultipart(const tools::Context& ctx, std::string_view bucket,
                                               std::string_view key, Reader& source,
                                               std::int64_t size, const PutOptions& options) const {
  std::int64_t part_size = impl_->options.part_size;
  // Raises the part size so that a known size fits into kMaxParts parts, rounding up so that no
  // remainder needs one more. With 16 MiB parts the limit is 167,772,160,000 bytes; an object of
  // 200,000,000,001 bytes gets parts of 20,000,001 bytes. A negative size does not enter here.
  if (size > part_size * kMaxParts)
    part_size = (size + kMaxParts - 1) / kMaxParts;

  // An object of unknown length is read one part at a time into memory, since each part's
  // length goes out before its bytes; one that turns out to fit in a part is a single PUT.
  std::string held;
  if (size < 0) {
    held.resize(static_cast<std::size_t>(part_size));
    auto n = ReadFull(source, held);
    if (!n.ok())
      return tools::Wrap(n.error(), "s3 upload source Read failed");
    // Cuts the buffer to what arrived. A short count means the source has ended, so no upload has
    // to be initiated; a source of exactly one part goes on as multipart, because its end has not
    // been seen yet.
    held.resize(*n);
    if (*n < static_cast<std::size_t>(part_size))
      return PutSingle(ctx, bucket, key, nullptr, held, static_cast<std::int64_t>(*n), options);
  }

  Request initiate{.method = "POST",
                   .bucket = std::string(bucket),
                   .key = std::string(key),
                   .query = {{"uploads", ""}}};
  if (!options.content_type.empty())
    initiate.headers.emplace_back("Content-Type", options.content_type);
  auto initiated = impl_->transport.PerformOk(ctx, initiate);
  if (!initiated.ok())
    return tools::Wrap(initiated.error(), "s3 CreateMultipartUpload failed");
  auto upload_id = xml::ParseUploadId(initiated->body);
  if (!upload_id.ok())
    return tools::Wrap(upload_id.error(), "s3 CreateMultipartUpload failed");

  // Removes the upload and hands back the error to return, so that callers can write `return
  // abort(...)`. The cause stays in the chain even when the abort fails as well, and the second
  // failure is only added as text.
  auto abort = [&](const tools::Error& cause) -> tools::Error {
    auto [abort_ctx, cancel] = tools::WithTimeout(tools::Context::Background(), kAbortTimeout);
    Request request{.method = "DELETE",
                    .bucket = std::string(bucket),
                    .key = std::string(key),
                    .query = {{"uploadId", *upload_id}}};
    auto aborted = impl_->transport.PerformOk(abort_ctx, request);
    cancel();
    if (!aborted.ok())
      return tools::Wrap(cause, "s3 multipart upload failed and its abort failed too (" +
                                    aborted.error().Text() + ")");
    return cause;
  };

  std::vector<std::pair<int, std::string>> parts;
  std::int64_t total = 0;
  for (int number = 1;; ++number) {
    if (number > kMaxParts)
      return abort(tools::Error("s3 upload needs more than 10000 parts"));
    Request part{.method = "PUT",
                 .bucket = std::string(bucket),
                 .key = std::string(key),
                 .query = {{"partNumber", std::to_string(number)}, {"uploadId", *upload_id}}};
    // Both live outside the branches because part.source points into one of them and must stay
    // valid until PerformOk returns. They are made anew for each part.
    std::optional<LimitedReader> slice;
    std::optional<MemoryReader> memory;
    if (size >= 0) {
      // The last part takes the remainder: 40 MiB in 16 MiB parts gives 16, 16 and 8. The length
      // is above 0 here, since the loop ends as soon as total reaches size.
      const std::int64_t length = std::min(part_size, size - total);
      slice.emplace(source, length);
      part.source = &*slice;
      part.source_length = length;
    } else {
      // Part 1 was read into `held` before the upload was initiated; reading again here would
      // overwrite it unsent.
      if (number > 1) {
        held.resize(static_cast<std::size_t>(part_size));
        auto n = ReadFull(source, held);
        if (!n.ok())
          return abort(tools::Wrap(n.error(), "s3 upload source Read failed"));
        held.resize(*n);
        // The source ended exactly at a part boundary. A source of 32 MiB in 16 MiB parts sends
        // parts 1 and 2, finds nothing for part 3 and completes without an empty part.
        if (*n == 0)
          break;
      }
      memory.emplace(held);
      part.source = &*memory;
      part.source_length = static_cast<std::int64_t>(held.size());
    }
    auto uploaded = impl_->transport.PerformOk(ctx, part);
    if (!uploaded.ok())
      return abort(tools::Wrap(uploaded.error(), "s3 UploadPart failed"));
    auto etag = uploaded->Header("etag");
    if (!etag)
      return abort(tools::Error("s3 UploadPart answer has no ETag"));
    // The ETag is kept with its quotes, as the store sent it, and goes into the completion body
    // paired with its part number. Parts are added in rising number order, which the completion
    // request requires.
    parts.emplace_back(number, std::string(*etag));
    total += part.source_length;
    if (size >= 0 && total >= size)
      break;
    // A part that is not full was the last one, which saves another read of a source that has
    // ended.
    if (size < 0 && held.size() < static_cast<std::size_t>(part_size))
      break;
  }

  const std::string body = xml::CompleteMultipartBody(parts);
  Request complete{.method = "POST",
                   .bucket = std::string(bucket),
                   .key = std::string(key),
                   .query = {{"uploadId", *upload_id}},
                   .body = body};
  auto completed = impl_->transport.PerformOk(ctx, complete);
  if (!completed.ok())
    return abort(tools::Wrap(completed.error(), "s3 CompleteMultipartUpload failed"));
  // The store may fail the completion after answering 200: the error is then in the body.
  if (auto failure = xml::ParseError(completed->body))
    return abort(
        tools::Wrap(MakeS3Error(std::move(*failure)), "s3 CompleteMultipartUpload failed"));
  // The size is the sum of the part lengths, as for a source of unknown length no other figure
  // exists.
  ObjectInfo info;
  info.key = std::string(key);
  info.size = total;
  info.content_type = options.content_type;
  return info;
}

tools::Result<ObjectReader> Client::GetObject(const tools::Context& ctx, std::string_view bucket,
                                              std::string_view key) const {
  if (Empty())
    return tools::Wrap(EmptyClient(), "s3 Client GetObject failed");
  return ObjectReader(*this, ctx, std::string(bucket), std::string(key),
                      impl_->options.read_window);
}

tools::Result<RangeRead> Client::ReadRange(const tools::Context& ctx, std::string_view bucket,
                                           std::string_view key, std::int64_t offset,
                                           std::span<char> buffer, std::string_view etag) const {
  if (Empty())
    return tools::Wrap(EmptyClient(), "s3 Client ReadRange failed");
  RangeRead out;
  // An empty buffer asks for no bytes, which a Range header cannot express: at offset 100 it would
  // read "bytes=100-99". The result has 0 bytes and past_end stays false.
  if (buffer.empty())
    return out;
  Request request =
      RangeRequest(bucket, key, offset, offset + static_cast<std::int64_t>(buffer.size()), etag);
  request.answer_buffer = buffer;
  // Perform is used instead of PerformOk so that a 416 can be told apart from real failures below.
  auto response = impl_->transport.Perform(ctx, request);
  if (!response.ok())
    return tools::Wrap(response.error(), "s3 Client ReadRange failed");
  if (response->status == 416) {
    out.past_end = true;
    return out;
  }
  if (!RangeAnswered(response->status, offset))
    return tools::Wrap(ErrorFromResponse(request, *response), "s3 Client ReadRange failed");
  // May be less than the buffer holds: 100 bytes asked for at offset 1200 of a 1234-byte object
  // bring 34, while info.size is 1234.
  out.bytes = response->buffered;
  out.info = InfoFromHeaders(key, *response);
  return out;
}

tools::Result<RangeStream> Client::StreamRange(const tools::Context& ctx, std::string_view bucket,
                                               std::string_view key, std::int64_t offset,
                                               std::int64_t end, std::string_view etag) const {
  if (Empty())
    return tools::Wrap(EmptyClient(), "s3 Client StreamRange failed");
  const Request request = RangeRequest(bucket, key, offset, end, etag);
  auto stream = impl_->transport.Stream(ctx, request);
  if (!stream.ok())
    return tools::Wrap(stream.error(), "s3 Client StreamRange failed");
  RangeStream out;
  const Response& response = stream->response();
  if (response.status == 416) {
    // The stream is dropped with its error body, and `answer` stays empty; callers must test
    // past_end before using it.
    out.past_end = true;
    return out;
  }
  if (!RangeAnswered(response.status, offset))
    return tools::Wrap(ErrorFromResponse(request, response), "s3 Client StreamRange failed");
  // Must come before the move below: `response` refers into the stream, which is moved from there.
  out.info = InfoFromHeaders(key, response);
  out.answer.emplace(std::move(*stream));
  return out;
}

tools::Result<ObjectInfo> Client::StatObject(const tools::Context& ctx, std::string_view bucket,
                                             std::string_view key) const {
  if (Empty())
    return tools::Wrap(EmptyClient(), "s3 Client StatObject failed");
  Request request{.method = "HEAD", .bucket = std::string(bucket), .key = std::string(key)};
  auto response = impl_->transport.PerformOk(ctx, request);
  if (!response.ok())
    return tools::Wrap(response.error(), "s3 Client StatObject failed");
  return InfoFromHeaders(key, *response);
}

tools::Status Client::CopyObject(const tools::Context& ctx, std::string_view source_bucket,
                                 std::string_view source_key, std::string_view target_bucket,
                                 std::string_view target_key) const {
  if (Empty())
    return tools::Wrap(EmptyClient(), "s3 Client CopyObject failed");
  Request request{
      .method = "PUT", .bucket = std::string(target_bucket), .key = std::string(target_key)};
  // The request is addressed to the target, and the source is named only in this header, so the
  // object's bytes do not pass through the client.
  request.headers.emplace_back("X-Amz-Copy-Source", ObjectPath(source_bucket, source_key));
  auto response = impl_->transport.PerformOk(ctx, request);
  if (!response.ok())
    return tools::Wrap(response.error(), "s3 Client CopyObject failed");
  // A copy can fail after the store answered 200: the error is then in the body.
  if (auto failure = xml::ParseError(response->body))
    return tools::Wrap(MakeS3Error(std::move(*failure)), "s3 Client CopyObject failed");
  return tools::Ok();
}

tools::Status Client::RemoveObject(const tools::Context& ctx, std::string_view bucket,
                                   std::string_view key) const {
  if (Empty())
    return tools::Wrap(EmptyClient(), "s3 Client RemoveObject failed");
  Request request{.method = "DELETE", .bucket = std::string(bucket), .key = std::string(key)};
  auto response = impl_->transport.PerformOk(ctx, request);
  // Only a missing key counts as removed already; a missing bucket is still reported as an error.
  if (!response.ok() && !IsNoSuchKey(response.error()))
    return tools::Wrap(response.error(), "s3 Client RemoveObject failed");
  return tools::Ok();
}

tools::Status Client::ListObjects(const tools::Context& ctx, std::string_view bucket,
                                  const ListOptions& options, const ObjectCallback& each) const {
  if (Empty())
    return tools::Wrap(EmptyClient(), "s3 Client ListObjects failed");
  // Empty for the first page, then the store's mark of where the next one starts.
  std::string token;
  for (;;) {
    Request request{.method = "GET", .bucket = std::string(bucket)};
    // Keys may hold characters that XML cannot carry, so the store is asked to URL-encode them in
    // its answer.
    request.query = {{"list-type", "2"}, {"encoding-type", "url"}, {"prefix", options.prefix}};
    if (!options.recursive)
      request.query.emplace_back("delimiter", "/");
    // Takes precedence over page_size, as a single key is enough to answer the question.
    if (options.max_one_key)
      request.query.emplace_back("max-keys", "1");
    else if (options.page_size > 0)
      request.query.emplace_back("max-keys", std::to_string(options.page_size));
    if (!token.empty())
      request.query.emplace_back("continuation-token", token);
    auto response = impl_->transport.PerformOk(ctx, request);
    if (!response.ok())
      return tools::Wrap(response.error(), "s3 Client ListObjects failed");
    auto page = xml::ParseListObjectsV2(response->body);
    if (!page.ok())
      return tools::Wrap(page.error(), "s3 Client ListObjects failed");
    // A page may hold no objects, for instance only common prefixes, and still be followed by
    // others; the listing ends on `truncated`, not on an empty page. The callback runs between
    // requests, so a slow one delays the next page.
    for (const ObjectInfo& info : page->objects) {
      if (auto status = each(info); !status.ok())
        return status;
      if (options.max_one_key)
        return tools::Ok();
    }
    if (!page->truncated)
      return tools::Ok();
    token = std::move(page->next_token);
  }
}

tools::Result<std::vector<DeleteFailure>> Client::RemoveObjects(
    const tools::Context& ctx, std::string_view bucket, std::span<const std::string> keys) const {
  std::vector<DeleteFailure> failures;
  // With 2500 keys the batches start at 0, 1000 and 2000, the last holding 500. A request that
  // fails ends the loop, but the keys of earlier batches stay deleted.
  for (std::size_t begin = 0; begin < keys.size(); begin += kMaxKeysPerDelete) {
    auto batch = RemoveObjectsBatch(
        ctx, bucket, keys.subspan(begin, std::min(kMaxKeysPerDelete, keys.size() - begin)));
    if (!batch.ok())
      return batch.error();
    failures.insert(failures.end(), batch->begin(), batch->end());
  }
  return failures;
}

tools::Result<std::vector<DeleteFailure>> Client::RemoveObjectsBatch(
    const tools::Context& ctx, std::string_view bucket, std::span<const std::string> keys) const {
  if (Empty())
    return tools::Wrap(EmptyClient(), "s3 Client RemoveObjects failed");
  if (keys.size() > kMaxKeysPerDelete)
    return tools::Error("s3 Client RemoveObjects failed: more than 1000 keys in one request");
  // Nothing to delete is success without a request. BulkRemover::Finish depends on this when the
  // number of keys was a multiple of 1000 and nothing is left over.
  if (keys.empty())
    return std::vector<DeleteFailure>{};
  const std::string body = xml::DeleteObjectsBody(keys);
  Request request{
      .method = "POST", .bucket = std::string(bucket), .query = {{"delete", ""}}, .body = body};
  // The store refuses a bulk delete without the body's MD5.
  request.headers.emplace_back("Content-MD5", Md5Base64(body));
  request.headers.emplace_back("Content-Type", "application/xml");
  auto response = impl_->transport.PerformOk(ctx, request);
  if (!response.ok())
    return tools::Wrap(response.error(), "s3 Client RemoveObjects failed");
  // A successful status covers the request only; keys that could not be removed are listed one by
  // one in the body.
  auto failures = xml::ParseDeleteResult(response->body);
  if (!failures.ok())
    return tools::Wrap(failures.error(), "s3 Client RemoveObjects failed");
  return failures;
}

tools::Status Client::MakeBucket(const tools::Context& ctx, std::string_view bucket) const {
  if (Empty())
    return tools::Wrap(EmptyClient(), "s3 Client MakeBucket failed");
  const std::string& region = impl_->options.transport.region;
  std::string body;
  // us-east-1 is the store's default region and must not be named.
  if (region != "us-east-1")
    body =
        "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<LocationConstraint>" +
        region + "</LocationConstraint></CreateBucketConfiguration>";
  Request request{.method = "PUT", .bucket = std::string(bucket), .body = body};
  auto response = impl_->transport.PerformOk(ctx, request);
  if (!response.ok())
    return tools::Wrap(response.error(), "s3 Client MakeBucket failed");
  return tools::Ok();
}

tools::Result<bool> Client::BucketExists(const tools::Context& ctx, std::string_view bucket) const {
  if (Empty())
    return tools::Wrap(EmptyClient(), "s3 Client BucketExists failed");
  Request request{.method = "HEAD", .bucket = std::string(bucket)};
  auto response = impl_->transport.PerformOk(ctx, request);
  if (response.ok())
    return true;
  // Any other failure, such as refused access, is returned as an error, since it does not show
  // that the bucket is missing. The answer to a HEAD has no body, so the code tested here is
  // derived from the status.
  if (IsNoSuchBucket(response.error()))
    return false;
  return tools::Wrap(response.error(), "s3 Client BucketExists failed");
}

tools::Result<std::vector<BucketInfo>> Client::ListBuckets(const tools::Context& ctx) const {
  if (Empty())
    return tools::Wrap(EmptyClient(), "s3 Client ListBuckets failed");
  // With neither bucket nor key the request addresses the store itself, which answers with the
  // list of buckets.
  Request request{.method = "GET"};
  auto response = impl_->transport.PerformOk(ctx, request);
  if (!response.ok())
    return tools::Wrap(response.error(), "s3 Client ListBuckets failed");
  auto buckets = xml::ParseListBuckets(response->body);
  if (!buckets.ok())
    return tools::Wrap(buckets.error(), "s3 Client ListBuckets failed");
  return buckets;
}

// Keeps its own copy of the client, which shares the Impl, so the caller's client may go away
// first. The context is kept too and governs each later request.
BulkRemover::BulkRemover(const Client& client, tools::Context ctx, std::string bucket,
                         FailureCallback on_failure)
    : client_(client),
      ctx_(std::move(ctx)),
      bucket_(std::move(bucket)),
      on_failure_(std::move(on_failure)) {}

// The first 999 keys are only stored; the 1000th sends them all, so an error returned here can
// concern keys added earlier.
tools::Status BulkRemover::Add(std::string key) {
  keys_.push_back(std::move(key));
  if (keys_.size() < kMaxKeysPerDelete)
    return tools::Ok();
  return Flush();
}

// Has to be called after the last Add: destroying the remover sends nothing, and up to 999 keys
// would stay undeleted.
tools::Status BulkRemover::Finish() {
  return Flush();
}

tools::Status BulkRemover::Flush() {
  auto failures = client_.RemoveObjectsBatch(ctx_, bucket_, keys_);
  // Cleared before the result is checked, so a failed batch is not sent again. If its keys stayed,
  // the next Add would make 1001 and RemoveObjectsBatch would refuse them.
  keys_.clear();
  if (!failures.ok())
    return failures.error();
  // Runs on the thread that called Add or Finish. These are keys the store refused one by one;
  // they do not make Flush fail.
  for (const DeleteFailure& failure : *failures)
    on_failure_(failure);
  return tools::Ok();
}

}  // namespace file_storage::s3
