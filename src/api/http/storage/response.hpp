// The JSON description of one stored file or directory.
#pragma once

#include <string>

#include "src/repository/metadata.hpp"

namespace file_storage::api::http::storage {

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for UTC.
std::string FormatRFC3339Nano(repository::Timestamp t);

// Members: relative_path, name, original_name, bucket_name, is_directory, create_date,
// is_temporary, time_to_live_nanoseconds.
std::string ResponseGetFileMeta(const repository::FileMetadata& meta);

}  // namespace file_storage::api::http::storage
