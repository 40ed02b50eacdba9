// The router of the HTTP API: the global middleware chain and the complete route table.
#pragma once

#include <memory>

#include "src/api/http/health_check/handler.hpp"
#include "src/api/http/metrics/handler.hpp"
#include "src/api/http/storage/handler.hpp"
#include "src/config/config.hpp"
#include "src/usecases/file_modify.hpp"
#include "tools/http/middleware/authentication.hpp"
#include "tools/http/router.hpp"

namespace file_storage::api::http {

// The router's handlers; they must outlive it.
struct RouterDependencies {
  tools::http::middleware::AuthenticationMiddleware& AuthenticationMiddleware;
  health_check::Handler& HealthcheckHandler;
  storage::Handler& StorageHandler;
  metrics::Handler& MetricsHandler;
  // Serving-time changes of downloads: zip of a directory, the map bundle's key.
  usecases::FileModifier& FileModifier;
};

// Builds the router: request metrics, tracing, request log and recovery around every route.
// Downloads are served from `storage` (root and assets paths); `log` decides whether answers
// are logged with their bodies. A failure to register the request metrics stops the program.
std::unique_ptr<tools::http::Router> NewRouter(const RouterDependencies& deps,
                                               const config::StorageSettings& storage,
                                               const config::LogSettings& log);

}  // namespace file_storage::api::http
