// The router of the HTTP API: the global middleware chain and the complete route table.
#pragma once

#include <memory>

#include "src/api/http/health_check/handler.hpp"
#include "src/api/http/metrics/handler.hpp"
#include "src/api/http/storage/handler.hpp"
#include "src/usecases/file_modify.hpp"
#include "tools/http/middleware/authentication.hpp"
#include "tools/http/router.hpp"

namespace file_storage::api::http {

struct RouterDependencies {
  std::shared_ptr<tools::http::middleware::AuthenticationMiddleware> AuthenticationMiddleware;
  std::shared_ptr<health_check::Handler> HealthcheckHandler;
  std::shared_ptr<storage::Handler> StorageHandler;
  std::shared_ptr<metrics::Handler> MetricsHandler;
  // Serving-time changes of downloads: zip of a directory, the map bundle's key.
  std::shared_ptr<usecases::FileModifier> FileModifier;
};

// Builds the router: request metrics, tracing, request log and recovery around every route.
// A failure to register the request metrics stops the program.
std::shared_ptr<tools::http::Router> NewRouter(const RouterDependencies& deps);

}  // namespace file_storage::api::http
