// The metadata records kept in PostgreSQL (tables file_metadata, bucket_metadata,
// service_metadata and the view view_bucket_metadata) and the constructors of new records.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace file_storage::repository {

// UTC, at the precision the database keeps, so that a record read back equals the one saved.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// One stored file, or one directory made by unpacking an archive.
struct FileMetadata {
  std::string RelativePath;  // BucketName and Name path-joined; primary key
  Timestamp CreateDate{};    // start of the time to live
  std::string Name;
  std::string OriginalName;
  std::string BucketName;
  bool IsDirectory = false;
  bool Temporary = false;
  std::int64_t TimeToLiveNs = 0;  // 0 for permanent objects
  std::int64_t NumUsages = 0;     // claims on the file; removed when the last one is released

  bool operator==(const FileMetadata&) const = default;
};

struct BucketMetadata {
  std::string Name;  // primary key
  Timestamp CreateDate{};
  bool CreatedByUser = false;  // false for system buckets, which take uploads

  bool operator==(const BucketMetadata&) const = default;
};

// A bucket with the number of distinct objects recorded in it.
struct ViewBucketMetadata : BucketMetadata {
  std::int64_t Len = 0;

  bool operator==(const ViewBucketMetadata&) const = default;
};

// A flag of the whole service: the row exists while the flag is set.
struct ServiceMetadata {
  std::string Type;

  bool operator==(const ServiceMetadata&) const = default;
};

// The flag set while the stored data lives in S3.
inline constexpr std::string_view kServiceMetadataS3 = "s3";

// The extension of an uploader's file name: from its last "." on, unless a "/" follows it.
std::string FileExtension(std::string_view file_name);

// A new record made now: Name is `name` plus the extension of `file_name` (the name alone for
// a directory), RelativePath the bucket and Name path-joined, NumUsages 0.
FileMetadata NewFileMetadata(std::string_view file_name, std::string_view bucket_name,
                             std::string_view name, bool is_directory, bool temporary,
                             std::int64_t time_to_live_ns);
// The same with a fresh random UUID (version 4) as the name.
FileMetadata NewFileMetadataWithUUIDName(std::string_view file_name, std::string_view bucket_name,
                                         bool is_directory, bool temporary,
                                         std::int64_t time_to_live_ns);
// A system bucket named with a fresh random UUID (version 4), made now.
BucketMetadata NewSystemBucketMeta();
BucketMetadata NewBucketMeta(std::string_view name, bool created_by_user);

// A fresh random UUID (version 4) in canonical lower-case text form.
std::string NewUUID();

}  // namespace file_storage::repository
