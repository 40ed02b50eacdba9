// The values the S3 client hands back: objects, buckets, per-key failures of a bulk delete.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace file_storage::s3 {

struct ObjectInfo {
  std::string key;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point last_modified;
  std::string etag;  // without quotes
  std::string content_type;
};

struct BucketInfo {
  std::string name;
  std::chrono::system_clock::time_point creation_date;
};

// One key a bulk delete could not remove, with the store's reason.
struct DeleteFailure {
  std::string key;
  std::string code;
  std::string message;
};

// One page of a listing.
struct ListPage {
  std::vector<ObjectInfo> objects;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  std::string next_token;
};

}  // namespace file_storage::s3
