/*
 * Builds new records in memory and leaves saving them to the caller. The makers stamp the current
 * time, cut to microseconds, and a file record also gets its key from the bucket and the finished
 * name. The variants that choose a name themselves draw a random UUID and hand it to the general
 * makers.
 */
#include "src/repository/metadata.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "tools/core/path.hpp"

namespace file_storage::repository {
namespace {

Timestamp Now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::string NewUUID() {
  // The generator is not thread-safe and costly to seed: one per thread.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// Scans backwards and stops at a dot or a slash, whichever it meets first: "a.tar.gz" gives ".gz",
// "v1.2/readme" gives "", ".env" gives ".env" whole and "a." gives ".".
std::string FileExtension(std::string_view file_name) {
  for (std::size_t i = file_name.size(); i > 0; --i) {
    const char c = file_name[i - 1];
    if (c == '/') {
      break;
    }
    if (c == '.') {
      return std::string(file_name.substr(i - 1));
    }
  }
  return "";
}

FileMetadata NewFileMetadata(std::string_view file_name, std::string_view bucket_name,
                             std::string_view name, bool is_directory, bool temporary,
                             std::int64_t time_to_live_ns) {
  FileMetadata meta;
  meta.Name = is_directory ? std::string(name) : std::string(name) + FileExtension(file_name);
  meta.OriginalName = std::string(file_name);
  meta.BucketName = std::string(bucket_name);
  meta.IsDirectory = is_directory;
  meta.Temporary = temporary;
  meta.TimeToLiveNs = time_to_live_ns;
  meta.CreateDate = Now();
  // Has to come after BucketName and Name are set, since the key includes the extension: bucket
  // "b", name "n" and file "x.txt" give "b/n.txt".
  meta.RelativePath = tools::JoinPath({meta.BucketName, meta.Name});
  meta.NumUsages = 0;
  return meta;
}

FileMetadata NewFileMetadataWithUUIDName(std::string_view file_name, std::string_view bucket_name,
                                         bool is_directory, bool temporary,
                                         std::int64_t time_to_live_ns) {
  return NewFileMetadata(file_name, bucket_name, NewUUID(), is_directory, temporary,
                         time_to_live_ns);
}

BucketMetadata NewSystemBucketMeta() {
  return NewBucketMeta(NewUUID(), false);
}

BucketMetadata NewBucketMeta(std::string_view name, bool created_by_user) {
  return BucketMetadata{std::string(name), Now(), created_by_user};
}

}  // namespace file_storage::repository
