// AWS Signature Version 4 as S3 uses it: the path is signed as sent (never normalised or
// encoded twice), the payload hash is the caller's (hex SHA-256 or UNSIGNED-PAYLOAD).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/s3/uri.hpp"

namespace file_storage::s3 {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // temporary credentials only
};

// Where a signature is valid: region and service ("us-east-1", "s3").
struct SigningScope {
  std::string region;
  std::string service;
};

// A request as it is signed and then sent.
struct SigningRequest {
  std::string method;
  std::string encoded_path;  // as sent, e.g. ObjectPath(bucket, key)
  QueryParams query;         // not encoded
  std::vector<std::pair<std::string, std::string>> headers;  // every one is signed
  std::string payload_hash;
};

// The intermediate forms are kept so that they can be checked against published examples.
struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // hex
  std::string authorization;  // the Authorization header's value
};

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The SHA-256 of an empty body, in hex.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Adds X-Amz-Date (and X-Amz-Security-Token for temporary credentials) to the request's
// headers, then signs every header it has.
Signature Sign(SigningRequest& request, const Credentials& credentials, const SigningScope& scope,
               std::chrono::system_clock::time_point now);

// Hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// Base64 of the MD5 of `data` (the Content-MD5 header).
std::string Md5Base64(std::string_view data);

}  // namespace file_storage::s3
