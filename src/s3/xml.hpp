// The XML bodies S3 speaks, read and written with pugixml.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/s3/error.hpp"
#include "src/s3/types.hpp"
#include "tools/core/error.hpp"

namespace file_storage::s3::xml {

// An <Error> document, or nothing when the body is not one.
std::optional<S3ErrorDetail> ParseError(std::string_view body);
tools::Result<ListPage> ParseListObjectsV2(std::string_view body);
tools::Result<std::vector<BucketInfo>> ParseListBuckets(std::string_view body);
tools::Result<std::string> ParseUploadId(std::string_view body);
tools::Result<std::vector<DeleteFailure>> ParseDeleteResult(std::string_view body);

// <Delete> in quiet mode: only keys that fail are answered.
std::string DeleteObjectsBody(std::span<const std::string> keys);
// <CompleteMultipartUpload> from (part number, ETag) pairs in order.
std::string CompleteMultipartBody(std::span<const std::pair<int, std::string>> parts);

// ISO 8601 times of listings ("2024-01-02T03:04:05.000Z"), to the second.
std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text);

}  // namespace file_storage::s3::xml
