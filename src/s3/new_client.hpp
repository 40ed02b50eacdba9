// The process's one S3 client, built from the s3.* settings at wiring time.
#pragma once

#include "src/config/config.hpp"
#include "src/s3/client.hpp"

namespace file_storage::s3 {

// The empty client when S3 storage is off. Otherwise a client for s3.endpoint with the static
// credentials s3.user / s3.password (TLS with s3.use_ssl); settings it refuses are logged
// ("s3_client - NewS3Client New failed: ...") and give the empty client, whose every call fails.
Client NewS3Client(const config::S3Settings& settings);

// The client options the settings describe.
ClientOptions OptionsFromSettings(const config::S3Settings& settings);

}  // namespace file_storage::s3
