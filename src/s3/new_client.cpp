/*
 * Turns the S3 settings into a ready client or, when storage is off or the client cannot be made,
 * an empty one, so the caller gets a Client either way.
 */
#include "src/s3/new_client.hpp"

#include "tools/logging/system_logger.hpp"

namespace file_storage::s3 {

ClientOptions OptionsFromSettings(const config::S3Settings& settings) {
  ClientOptions options;
  // session_token is left unset, so requests built from these options are signed without
  // X-Amz-Security-Token.
  options.transport.endpoint = settings.endpoint;
  options.transport.use_ssl = settings.use_ssl;
  options.transport.credentials.access_key = settings.user;
  options.transport.credentials.secret_key = settings.password;
  return options;
}

Client NewS3Client(const config::S3Settings& settings) {
  if (!settings.enabled)
    return Client();
  auto client = Client::New(OptionsFromSettings(settings));
  if (!client.ok()) {
    tools::logging::DefaultSystemLogger().Errorf("s3_client - NewS3Client New failed: %v",
                                                 client.error());
    return Client();
  }
  return std::move(*client);
}

}  // namespace file_storage::s3
