// The router of the HTTP API: the global middleware chain and the complete route table.
#pragma once

#include <memory>

#include "src/api/http/health_check/handler.hpp"
#include "src/api/http/metrics/handler.hpp"
#include "src/api/http/storage/handler.hpp"
#include "src/usecases/download.hpp"
#include "tools/http/middleware/authentication.hpp"
#include "tools/http/router.hpp"

namespace file_storage::api::http {

struct RouterDependencies {
  std::shared_ptr<tools::http::middleware::AuthenticationMiddleware> AuthenticationMiddleware;
  std::shared_ptr<health_check::Handler> HealthcheckHandler;
  std::shared_ptr<storage::Handler> StorageHandler;
  std::shared_ptr<metrics::Handler> MetricsHandler;
  // Downloads of stored objects and of the front end's assets.
  std::shared_ptr<usecases::Downloads> StorageDownloads;
  std::shared_ptr<usecases::Downloads> AssetDownloads;
};

// Builds the router: request metrics, tracing, request log and recovery around every route.
// A failure to register the request metrics stops the program.
std::shared_ptr<tools::http::Router> NewRouter(const RouterDependencies& deps);

}  // namespace file_storage::api::http
