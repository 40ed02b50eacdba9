// The component graph of the service: every component is built once, when something first asks
// for it, and that instance is handed to everything that depends on it. Nothing is built when
// the container is made, so a command builds only what it uses (`migrate` needs no broker) and
// construction failures surface at the step of the run sequence that first needs a component.
//
// Adding a component: a `Lazy<T>` member below, an accessor declared in its layer's section,
// and the accessor's definition in that layer's source file (repository_layer.cpp,
// app_layer.cpp, use_case_layer.cpp, http_layer.cpp, amqp_layer.cpp), e.g.
//
//   std::shared_ptr<repository::MetadataRepo> Container::MetadataRepo() {
//     return Provide(metadata_repo_, [this]() -> tools::Result<std::shared_ptr<...>> {
//       return std::make_shared<repository::ObjectsMetadataRepo>(Extractor());
//     });
//   }
//
// Callers that cannot run without the component use NotNil(container.X()).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "src/api/http/health_check/handler.hpp"
#include "src/api/http/metrics/handler.hpp"
#include "src/api/http/rest_service/rest_service.hpp"
#include "src/api/http/storage/handler.hpp"
#include "src/config/config.hpp"
#include "src/di/lazy.hpp"
#include "src/jobs/clear_tmp_job.hpp"
#include "src/jobs/file_system_sync_job.hpp"
#include "src/migrations/manager.hpp"
#include "src/repository/db/extractor.hpp"
#include "src/repository/db/injector.hpp"
#include "src/repository/file_repo.hpp"
#include "src/repository/metadata_repo.hpp"
#include "src/services/process_metrics/metrics_service.hpp"
#include "src/usecases/download.hpp"
#include "src/usecases/use_case.hpp"
#include "tools/db/pool.hpp"
#include "tools/http/middleware/authentication.hpp"
#include "tools/http/router.hpp"
#include "tools/http/server.hpp"

namespace file_storage::di {

// Makes a schema migration manager for a target version, with the service's migrations
// registered; each call makes a new one.
using MigrationManagerConstructor =
    std::function<tools::Result<std::shared_ptr<migrations::MigrationsManager>>(
        std::string_view target)>;

class Container {
 public:
  explicit Container(config::Settings& settings) : settings_(settings) {}
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  config::Settings& Settings() const { return settings_; }

  // Repository layer (repository_layer.cpp).
  std::shared_ptr<tools::db::DB> DB();
  std::shared_ptr<MigrationManagerConstructor> MigrationManager();
  std::shared_ptr<repository::db::Extractor> Extractor();
  std::shared_ptr<repository::db::Injector> Injector();
  std::shared_ptr<repository::MetadataRepo> MetadataRepo();
  std::shared_ptr<repository::FileRepo> FileRepo();

  // App layer (app_layer.cpp).
  std::shared_ptr<jobs::FileSystemSyncJob> FileSystemSyncJob();
  std::shared_ptr<jobs::ClearTmpJob> ClearTmpJob();

  // Use-case layer (use_case_layer.cpp).
  std::shared_ptr<usecases::UseCase> UseCases();
  std::shared_ptr<usecases::Downloads> StorageDownloads();
  std::shared_ptr<usecases::Downloads> AssetDownloads();

  // HTTP layer (http_layer.cpp).
  std::shared_ptr<tools::http::middleware::AuthenticationMiddleware> AuthenticationMiddleware();
  std::shared_ptr<api::http::Service> RestService();
  std::shared_ptr<api::http::health_check::Handler> HealthcheckHandler();
  std::shared_ptr<api::http::storage::Handler> StorageHandler();
  std::shared_ptr<services::MetricsService> MetricsService();
  std::shared_ptr<api::http::metrics::Handler> MetricsHandler();
  std::shared_ptr<tools::http::Router> Router();
  std::shared_ptr<tools::http::Server> HttpServer();

 private:
  config::Settings& settings_;
  Lazy<tools::db::DB> db_;
  Lazy<MigrationManagerConstructor> migration_manager_;
  Lazy<repository::db::Extractor> extractor_;
  Lazy<repository::db::Injector> injector_;
  Lazy<repository::MetadataRepo> metadata_repo_;
  Lazy<repository::FileRepo> file_repo_;
  Lazy<usecases::UseCase> use_cases_;
  Lazy<jobs::FileSystemSyncJob> file_system_sync_job_;
  Lazy<jobs::ClearTmpJob> clear_tmp_job_;
  Lazy<usecases::Downloads> storage_downloads_;
  Lazy<usecases::Downloads> asset_downloads_;
  Lazy<tools::http::middleware::AuthenticationMiddleware> authentication_middleware_;
  Lazy<api::http::Service> rest_service_;
  Lazy<api::http::health_check::Handler> healthcheck_handler_;
  Lazy<api::http::storage::Handler> storage_handler_;
  Lazy<services::MetricsService> metrics_service_;
  Lazy<api::http::metrics::Handler> metrics_handler_;
  Lazy<tools::http::Router> router_;
  Lazy<tools::http::Server> http_server_;
};

}  // namespace file_storage::di
