// The operations of the storage service, independent of the interface (HTTP, AMQP, jobs) that
// calls them. Isolation between concurrent calls comes from database transactions only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/repository/db/injector.hpp"
#include "src/repository/db/user_context.hpp"
#include "src/repository/file_repo.hpp"
#include "src/repository/metadata.hpp"
#include "src/repository/metadata_repo.hpp"
#include "src/s3/client.hpp"
#include "tools/core/error.hpp"

namespace file_storage::usecases {

using repository::FileMetadata;
using repository::db::UserContext;

// The "not found" ServiceError of a relative path without a record.
tools::Error FileInfoNotFound();

// The lifetime given by MakeTemporary when none is asked for: two hours.
inline constexpr std::int64_t kDefaultTimeToLiveNs = 7200000000000;

// The input of an upload.
struct RequestPut {
  // The content, read once to its end in bounded chunks. Not owned: the caller keeps it alive
  // for the duration of Put.
  repository::ByteSource* File = nullptr;
  std::string Filename;  // the uploader's name; gives OriginalName and the stored extension
  bool Temporary = false;
  std::int64_t TimeToLive = 0;  // nanoseconds, for a temporary object
};

class UseCase {
 public:
  virtual ~UseCase() = default;

  // Stores a new object in a system bucket under a fresh UUID name.
  virtual tools::Result<FileMetadata> Put(const UserContext& ctx, const RequestPut& req) const = 0;
  // The record of a relative path; the "not found" ServiceError when there is none.
  virtual tools::Result<FileMetadata> GetFileMeta(const UserContext& ctx,
                                                  std::string_view relative_path) const = 0;
  // Releases one claim; the last release removes the record and the object.
  virtual tools::Status Delete(const UserContext& ctx, std::string_view relative_path) const = 0;
  // Makes the object permanent and adds one claim.
  virtual tools::Status MakePermanent(const UserContext& ctx,
                                      std::string_view relative_path) const = 0;
  // Makes the object temporary; 0 means kDefaultTimeToLiveNs.
  virtual tools::Status MakeTemporary(const UserContext& ctx, std::string_view relative_path,
                                      std::int64_t time_to_live_ns) const = 0;
  // Moves the object into a named bucket under file_name; record and object share that name.
  virtual tools::Result<FileMetadata> MoveToStatic(const UserContext& ctx,
                                                   std::string_view relative_path,
                                                   std::string_view bucket_name,
                                                   std::string_view file_name) const = 0;
  // Copies the object at a path below the storage root into a system bucket.
  virtual tools::Result<FileMetadata> SaveFileToBucket(const UserContext& ctx,
                                                       std::string_view relative_path) const = 0;
  // Unpacks a stored zip archive into a new directory object in a system bucket.
  virtual tools::Result<FileMetadata> UnpackZip(const UserContext& ctx,
                                                std::string_view relative_path) const = 0;
};

// `s3_enabled` is the storage mode (s3.enabled): it chooses how a bucket's existence is asked,
// of the S3 client or of the file repository. Everything given must outlive the use cases.
std::unique_ptr<UseCase> NewUseCase(const s3::Client& s3,
                                    const repository::db::Injector& db_injector,
                                    repository::MetadataRepo& metadata_repo,
                                    const repository::FileRepo& file_repo, bool s3_enabled);

}  // namespace file_storage::usecases
