// S3 failures as error values: the store's error code (NoSuchKey, NoSuchBucket, ...) travels in
// the error chain, so every layer above can wrap the error and still ask what the store said.
#pragma once

#include <string>
#include <string_view>

#include "tools/core/error.hpp"

namespace file_storage::s3 {

// Codes the service tests for.
inline constexpr std::string_view kNoSuchKey = "NoSuchKey";
inline constexpr std::string_view kNoSuchBucket = "NoSuchBucket";
inline constexpr std::string_view kNoSuchUpload = "NoSuchUpload";
inline constexpr std::string_view kBucketAlreadyOwnedByYou = "BucketAlreadyOwnedByYou";
inline constexpr std::string_view kBucketAlreadyExists = "BucketAlreadyExists";
inline constexpr std::string_view kInvalidRange = "InvalidRange";
inline constexpr std::string_view kPreconditionFailed = "PreconditionFailed";
inline constexpr std::string_view kSignatureDoesNotMatch = "SignatureDoesNotMatch";

// What the store answered to a failed request.
struct S3ErrorDetail : tools::ErrorDetail {
  std::string code;  // e.g. "NoSuchKey"; for a body-less answer, derived from the status
  std::string message;
  std::string resource;  // bucket/key the request named
  std::string request_id;
  long http_status = 0;
};

// Builds the error of a failed request: its text is "<code>: <message>".
tools::Error MakeS3Error(S3ErrorDetail detail);

// The outermost store error code in the chain, or empty.
std::string_view S3ErrorCode(const tools::Error& err);
// Whether the chain holds a store error with this code.
bool IsS3Error(const tools::Error& err, std::string_view code);
inline bool IsNoSuchKey(const tools::Error& err) {
  return IsS3Error(err, kNoSuchKey);
}
inline bool IsNoSuchBucket(const tools::Error& err) {
  return IsS3Error(err, kNoSuchBucket);
}
// The bucket exists already, made by us (BucketAlreadyOwnedByYou) or by someone else.
bool IsBucketExists(const tools::Error& err);

}  // namespace file_storage::s3
