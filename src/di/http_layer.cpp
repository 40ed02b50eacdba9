// The HTTP layer: middlewares, handlers, the router and the server object.
#include "src/api/http/router.hpp"
#include "src/api/http/server.hpp"
#include "src/config/config.hpp"
#include "src/di/container.hpp"
#include "src/repository/fs_repo.hpp"
#include "tools/core/path.hpp"

namespace file_storage::di {

// Takes nothing from the container, so its builder captures nothing and cannot set off the
// construction of another component.
std::shared_ptr<tools::http::middleware::AuthenticationMiddleware>
Container::AuthenticationMiddleware() {
  using Middleware = tools::http::middleware::AuthenticationMiddleware;
  return Provide(authentication_middleware_, []() -> tools::Result<std::shared_ptr<Middleware>> {
    return std::make_shared<Middleware>();
  });
}

// StorageHandler and MetricsHandler both ask for this component. Whichever asks first builds it,
// and the other receives the same instance from the slot.
std::shared_ptr<api::http::Service> Container::RestService() {
  return Provide(rest_service_, []() -> tools::Result<std::shared_ptr<api::http::Service>> {
    return api::http::NewRestService();
  });
}

std::shared_ptr<api::http::health_check::Handler> Container::HealthcheckHandler() {
  using Handler = api::http::health_check::Handler;
  return Provide(healthcheck_handler_, []() -> tools::Result<std::shared_ptr<Handler>> {
    return api::http::health_check::NewHandler();
  });
}

// Its first call can reach down to the database: UseCases asks for the injector and the metadata
// repository, and both lead to DB().
std::shared_ptr<api::http::storage::Handler> Container::StorageHandler() {
  using Handler = api::http::storage::Handler;
  return Provide(storage_handler_, [this]() -> tools::Result<std::shared_ptr<Handler>> {
    // C++ leaves the order of these two arguments open. Either order works, because each accessor
    // builds its own dependencies and neither needs the other to have run. If one cannot be built,
    // its own Provide ends the process, so this builder never sees that error.
    return api::http::storage::NewHandler(RestService(), UseCases());
  });
}

// The process handle is opened here, at the first request for the endpoint's handler.
std::shared_ptr<services::MetricsService> Container::MetricsService() {
  return Provide(metrics_service_,
                 []() -> tools::Result<std::shared_ptr<services::MetricsService>> {
                   return std::make_shared<services::MetricsService>();
                 });
}

std::shared_ptr<api::http::metrics::Handler> Container::MetricsHandler() {
  using Handler = api::http::metrics::Handler;
  // Capturing `this` is sound because Lazy::Get calls the builder during this call and does not
  // store it.
  return Provide(metrics_handler_, [this]() -> tools::Result<std::shared_ptr<Handler>> {
    return api::http::metrics::NewHandler(MetricsService(), RestService());
  });
}

std::shared_ptr<tools::http::Router> Container::Router() {
  return Provide(router_, [this]() -> tools::Result<std::shared_ptr<tools::http::Router>> {
    // Designated initialisers are evaluated in the order written, so the middleware is built first
    // and the asset downloads last. Each accessor locks only its own slot while this slot stays
    // locked. A builder below that asked for Router() would lock the same mutex again, so the
    // dependencies must stay free of cycles.
    return api::http::NewRouter({.AuthenticationMiddleware = AuthenticationMiddleware(),
                                 .HealthcheckHandler = HealthcheckHandler(),
                                 .StorageHandler = StorageHandler(),
                                 .MetricsHandler = MetricsHandler(),
                                 .StorageDownloads = StorageDownloads(),
                                 .AssetDownloads = AssetDownloads()});
  });
}

std::shared_ptr<tools::http::Server> Container::HttpServer() {
  // The server is the top of this layer: asking for it builds the router and, through it, the
  // handlers and downloads.
  return Provide(http_server_, [this]() -> tools::Result<std::shared_ptr<tools::http::Server>> {
    // Spool files are unnamed and vanish with the process, so they can share the service's own
    // temporary directory of the storage root (on the same disk as the files they become).
    return api::http::NewHttpServer(Router(),
                                    tools::JoinPath({config::Config().storage.root_path,
                                                     std::string(repository::kTemporaryDirName)}));
  });
}

}  // namespace file_storage::di
