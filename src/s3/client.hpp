// The S3 client of the service (and of mcli): objects and buckets of one S3-compatible store,
// addressed path-style (http(s)://endpoint/bucket/key) and signed with Signature Version 4.
// Copies share one connection pool and are safe to use from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/s3/error.hpp"
#include "src/s3/transport.hpp"
#include "src/s3/types.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace file_storage::s3 {

class ObjectReader;

// What every call of the empty client fails with.
inline constexpr std::string_view kEmptyClientError =
    "s3 client is empty: S3 storage is off or its settings were refused";

inline constexpr std::int64_t kMinPartSize = 5LL << 20;  // the store's minimum for all but the last
inline constexpr std::size_t kMaxKeysPerDelete = 1000;   // the store's limit per DeleteObjects
inline constexpr int kMaxParts = 10000;                  // the store's limit per upload

struct ClientOptions {
  TransportOptions transport;
  // Objects longer than this (or of unknown length) go up as multipart uploads in parts of
  // this size; for an object of unknown length one part is held in memory at a time.
  std::int64_t part_size = 16LL << 20;
  // How much an ObjectReader fetches at a time when it is read in small pieces.
  std::size_t read_window = 1 << 20;
};

struct PutOptions {
  std::string content_type;
};

struct ListOptions {
  std::string prefix;
  // Every key under the prefix at all levels; otherwise one level, deeper keys folded into
  // their common prefix (which is not reported).
  bool recursive = true;
  // Keys per page asked of the store (0: the store's default, 1,000).
  int page_size = 0;
  // Stop after the first object (an existence test of the prefix).
  bool max_one_key = false;
};

// One ranged read: the bytes that arrived and what the answer said of the object.
struct RangeRead {
  std::size_t bytes = 0;
  bool past_end = false;  // the range began at or after the end of the object
  ObjectInfo info;        // size, last-modified, etag, content type (not with past_end)
};

// A streamed ranged read: the answer whose body holds the bytes, and what it said of the
// object.
struct RangeStream {
  std::optional<AnswerStream> answer;  // none with past_end
  bool past_end = false;               // the range began at or after the end of the object
  ObjectInfo info;                     // not with past_end
};

class Client {
 public:
  // The empty client: every call fails with kEmptyClientError.
  Client() = default;
  // A client for the store; fails when the options cannot work (endpoint, part size).
  static tools::Result<Client> New(ClientOptions options);

  bool Empty() const { return impl_ == nullptr; }

  // Uploads `size` bytes of `source` (-1: until the source ends), streaming them: one request
  // up to the part size, a multipart upload beyond it, aborted when any step fails so that no
  // parts are left behind. Replaces an existing object.
  tools::Result<ObjectInfo> PutObject(const tools::Context& ctx, std::string_view bucket,
                                      std::string_view key, Reader& source, std::int64_t size,
                                      const PutOptions& options = {}) const;
  // A reader of the object that fetches ranges as it is read; nothing is asked of the store
  // yet, so a missing key shows on the first read or Stat (NoSuchKey). Later reads use `ctx`.
  tools::Result<ObjectReader> GetObject(const tools::Context& ctx, std::string_view bucket,
                                        std::string_view key) const;
  // Reads bytes [offset, offset + buffer.size()) of the object; with an ETag, only of that
  // version of it (another one fails with PreconditionFailed).
  tools::Result<RangeRead> ReadRange(const tools::Context& ctx, std::string_view bucket,
                                     std::string_view key, std::int64_t offset,
                                     std::span<char> buffer, std::string_view etag = {}) const;
  // Asks for bytes [offset, end) of the object in one GET (of the version `etag` when given),
  // whose body is then read from the stream as the caller wants it.
  tools::Result<RangeStream> StreamRange(const tools::Context& ctx, std::string_view bucket,
                                         std::string_view key, std::int64_t offset,
                                         std::int64_t end, std::string_view etag = {}) const;
  // HEAD: the object's facts (NoSuchKey when missing).
  tools::Result<ObjectInfo> StatObject(const tools::Context& ctx, std::string_view bucket,
                                       std::string_view key) const;
  // Server-side copy; replaces the target, keeps the source.
  tools::Status CopyObject(const tools::Context& ctx, std::string_view source_bucket,
                           std::string_view source_key, std::string_view target_bucket,
                           std::string_view target_key) const;
  // Removes the object; a missing key is success.
  tools::Status RemoveObject(const tools::Context& ctx, std::string_view bucket,
                             std::string_view key) const;
  // Hands each object under the prefix to `each`, page by page; an error of `each` ends the
  // listing and is returned as it is.
  using ObjectCallback = std::function<tools::Status(const ObjectInfo&)>;
  tools::Status ListObjects(const tools::Context& ctx, std::string_view bucket,
                            const ListOptions& options, const ObjectCallback& each) const;
  // Bulk delete, 1,000 keys per request; returns the keys the store refused to remove.
  tools::Result<std::vector<DeleteFailure>> RemoveObjects(const tools::Context& ctx,
                                                          std::string_view bucket,
                                                          std::span<const std::string> keys) const;
  // One DeleteObjects request of at most kMaxKeysPerDelete keys.
  tools::Result<std::vector<DeleteFailure>> RemoveObjectsBatch(
      const tools::Context& ctx, std::string_view bucket, std::span<const std::string> keys) const;
  // Makes a bucket in the client's region; an existing one fails (see IsBucketExists).
  tools::Status MakeBucket(const tools::Context& ctx, std::string_view bucket) const;
  tools::Result<bool> BucketExists(const tools::Context& ctx, std::string_view bucket) const;
  // Fails when the store cannot be reached or refuses the credentials.
  tools::Result<std::vector<BucketInfo>> ListBuckets(const tools::Context& ctx) const;

  const ClientOptions* options() const { return impl_ ? &impl_->options : nullptr; }

 private:
  struct Impl {
    explicit Impl(ClientOptions o) : options(std::move(o)), transport(options.transport) {}
    ClientOptions options;
    Transport transport;
  };

  tools::Result<ObjectInfo> PutSingle(const tools::Context& ctx, std::string_view bucket,
                                      std::string_view key, Reader* source, std::string_view body,
                                      std::int64_t size, const PutOptions& options) const;
  tools::Result<ObjectInfo> PutMultipart(const tools::Context& ctx, std::string_view bucket,
                                         std::string_view key, Reader& source, std::int64_t size,
                                         const PutOptions& options) const;

  std::shared_ptr<const Impl> impl_;
};

// Streams keys into bulk deletes: a request goes out whenever 1,000 keys are gathered, so a
// listing can be fed straight in without holding it whole.
class BulkRemover {
 public:
  using FailureCallback = std::function<void(const DeleteFailure&)>;
  BulkRemover(const Client& client, tools::Context ctx, std::string bucket,
              FailureCallback on_failure);

  tools::Status Add(std::string key);
  // Sends what is left.
  tools::Status Finish();

 private:
  tools::Status Flush();

  Client client_;
  tools::Context ctx_;
  std::string bucket_;
  FailureCallback on_failure_;
  std::vector<std::string> keys_;
};

}  // namespace file_storage::s3
