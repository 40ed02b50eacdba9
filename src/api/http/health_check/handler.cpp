/*
 * Serializes the health answer in the constructor, then sends that same string with status 200 for
 * each check.
 */
#include "src/api/http/health_check/handler.hpp"

#include <nlohmann/json.hpp>

#include "tools/core/version.hpp"

namespace file_storage::api::http::health_check {

Handler::Handler() {
  // The ordered type keeps insertion order, so version is written before success.
  nlohmann::ordered_json body;
  body["version"] = tools::GetVersion();
  body["success"] = 1;
  body_ = body.dump();
}

void Handler::Check(tools::http::Exchange& ex) const {
  ex.JSON(200, body_);
}

}  // namespace file_storage::api::http::health_check
