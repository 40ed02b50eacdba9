/*
 * Builds errors that carry the store's answer as a typed detail, which the lookups find again by
 * searching the error chain.
 */
#include "src/s3/error.hpp"

#include <memory>
#include <utility>

namespace file_storage::s3 {

tools::Error MakeS3Error(S3ErrorDetail detail) {
  std::string text = detail.code;
  if (!detail.message.empty())
    text += ": " + detail.message;
  // The text is put together first because the detail, with its code and message, is moved away
  // here.
  return tools::Error(std::move(text), std::make_shared<S3ErrorDetail>(std::move(detail)));
}

std::string_view S3ErrorCode(const tools::Error& err) {
  const auto* detail = err.Find<S3ErrorDetail>();
  return detail != nullptr ? std::string_view(detail->code) : std::string_view();
}

bool IsS3Error(const tools::Error& err, std::string_view code) {
  return S3ErrorCode(err) == code;
}

bool IsBucketExists(const tools::Error& err) {
  return IsS3Error(err, kBucketAlreadyOwnedByYou) || IsS3Error(err, kBucketAlreadyExists);
}

}  // namespace file_storage::s3
