// The router of the HTTP API: the global middleware chain and the complete route table.
#pragma once

#include <memory>

#include "src/api/http/dashboard/dashboard.hpp"
#include "src/api/http/health_check/handler.hpp"
#include "src/api/http/metrics/handler.hpp"
#include "src/api/http/pprof/profiler.hpp"
#include "src/api/http/storage/handler.hpp"
#include "src/config/config.hpp"
#include "src/usecases/download.hpp"
#include "tools/http/middleware/authentication.hpp"
#include "tools/http/middleware/authorization.hpp"
#include "tools/http/router.hpp"

namespace file_storage::api::http {

// The router's handlers; they must outlive it.
struct RouterDependencies {
  tools::http::middleware::AuthenticationMiddleware& AuthenticationMiddleware;
  const tools::http::middleware::AuthorizationMiddleware& AuthorizationMiddleware;
  health_check::Handler& HealthcheckHandler;
  storage::Handler& StorageHandler;
  metrics::Handler& MetricsHandler;
  // Downloads of stored objects and of the front end's assets.
  const usecases::Downloads& StorageDownloads;
  const usecases::Downloads& AssetDownloads;
  // The profiler routes and the live dashboard, present only with `pprof.enabled`.
  pprof::Profiler* Profiler = nullptr;
  dashboard::Dashboard* Dashboard = nullptr;
  // `storage.debug`: temporary uploads by authorized users on PUT /api/v1/storage.
  bool StorageDebug = false;
};

// Builds the router: request metrics, tracing, request log and recovery around every route.
// `log` decides whether answers are logged with their bodies. A failure to register the request
// metrics stops the program.
std::unique_ptr<tools::http::Router> NewRouter(const RouterDependencies& deps,
                                               const config::LogSettings& log);

}  // namespace file_storage::api::http
