#include "src/di/components.hpp"

#include "src/api/http/pprof/heap.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "src/api/amqp/router.hpp"
#include "src/api/http/router.hpp"
#include "src/api/http/server.hpp"
#include "src/di/rabbitmq_connection.hpp"
#include "src/repository/db/handle.hpp"
#include "src/repository/fs_repo.hpp"
#include "src/repository/s3_repo.hpp"
#include "src/s3/new_client.hpp"
#include "tools/core/path.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::di {
namespace {

// A component that cannot be built ends the start-up: nothing can serve without it.
[[noreturn]] void StopStartUp(const tools::Error& err) {
  std::cerr << err.Text() << std::endl;
  std::exit(1);
}

template <class T>
T MustBuild(tools::Result<T> built) {
  if (!built)
    StopStartUp(built.error());
  return std::move(*built);
}

}  // namespace

void Components::BuildDatabase() {
  if (db_)
    return;
  const config::DatabaseSettings& s = settings_.database;
  db_ = MustBuild(repository::db::New(s.dsn, s.max_opened_connections, s.max_idle_connections,
                                      s.prepared_statements));
}

const MigrationManagerConstructor& Components::BuildMigrations() {
  BuildDatabase();
  if (!migration_manager_)
    migration_manager_.emplace(db_);
  return *migration_manager_;
}

void Components::BuildRepositories() {
  if (file_repo_)
    return;
  BuildDatabase();
  extractor_ = repository::db::NewDBExtractor(db_);
  metadata_repo_ = repository::NewObjectsMetadataRepo(*extractor_);
  // The one S3 client of the process (empty when S3 storage is off); whatever else needs the
  // store shares it.
  s3_client_ = s3::NewS3Client(settings_.s3);
  // The storage mode is fixed for the life of the process.
  const config::ZipSettings& zip = settings_.zip;
  const repository::ArchiveLimits limits{zip.max_unpacked_size, zip.max_entries, zip.max_depth,
                                         zip.max_ratio};
  if (settings_.s3.enabled)
    file_repo_ = MustBuild(repository::NewS3Repo(s3_client_, settings_.storage.root_path, limits));
  else
    file_repo_ = MustBuild(repository::NewFileSystemRepo(settings_.storage.root_path, limits));
}

RecoveryStep Components::BuildRecovery() {
  BuildRepositories();
  return {*metadata_repo_, *file_repo_};
}

jobs::MigrateToS3& Components::BuildStorageMigration() {
  BuildRepositories();
  if (!migrate_to_s3_job_)
    migrate_to_s3_job_ = jobs::NewMigrateToS3(*file_repo_, *metadata_repo_, s3_client_, settings_);
  return *migrate_to_s3_job_;
}

SyncStep Components::BuildSync() {
  BuildRepositories();
  if (!file_system_sync_job_)
    file_system_sync_job_ = jobs::NewFileSystemSyncJob(*file_repo_, *metadata_repo_);
  return {*metadata_repo_, *file_repo_, *file_system_sync_job_};
}

void Components::BuildUseCases() {
  if (use_cases_)
    return;
  BuildRepositories();
  injector_ = repository::db::NewDBInjector(db_);
  use_cases_ = usecases::NewUseCase(s3_client_, *injector_, *metadata_repo_, *file_repo_,
                                    settings_.s3.enabled);
}

jobs::ClearTmpJob& Components::BuildCleanup() {
  BuildUseCases();
  if (!clear_tmp_job_)
    // The file-system repository recovers only at start-up: its areas belong to running
    // instances, and an ended process's area is free at once.
    clear_tmp_job_ = jobs::NewClearTmpJob(*metadata_repo_, *use_cases_, jobs::kClearTmpPeriod,
                                          settings_.s3.enabled ? file_repo_.get() : nullptr);
  return *clear_tmp_job_;
}

void Components::BuildRabbitConnection() {
  if (!rabbit_connection_)
    rabbit_connection_ = MustBuild(ProvideRabbitmqConnection(settings_.rabbit_mq));
}

tools::rabbitmq::Server& Components::BuildMessageBroker() {
  if (amqp_server_)
    return *amqp_server_;
  BuildUseCases();
  BuildRabbitConnection();
  amqp_storage_handler_ = MustBuild(api::amqp::storage::NewHandler(*rabbit_connection_, *use_cases_,
                                                                   settings_.rabbit_mq.exchange));
  amqp_router_ = api::amqp::NewRouter(*amqp_storage_handler_, settings_.rabbit_mq);
  amqp_server_ = std::make_unique<tools::rabbitmq::Server>(*rabbit_connection_, *amqp_router_);
  return *amqp_server_;
}

void Components::ShipLogs(const std::string& service, std::uint64_t instance_id) {
  BuildRabbitConnection();
  const config::LogSettings& log = settings_.log;
  auto shipping = tools::logging::broker::InitializeSystemLogger(
      log.path, service, log.lvl, *rabbit_connection_, instance_id,
      static_cast<std::size_t>(std::max<std::int64_t>(log.broker_queue_bytes, 0)));
  if (!shipping) {
    tools::logging::DefaultSystemLogger().Fatalf("Fail to initialize logPublisher, error: %s",
                                                 shipping.error().Text());
  }
  log_shipping_ = std::move(*shipping);
}

tools::http::Server& Components::BuildHttpServer() {
  api::http::pprof::ReturnFreeMemoryEverySecond();
  if (http_server_)
    return *http_server_;
  BuildUseCases();
  authentication_middleware_ =
      std::make_unique<tools::http::middleware::AuthenticationMiddleware>();
  http_client_service_ = ProvideHTTPClientService(settings_.log);
  discovery_client_ = NewDiscoveryClient(*http_client_service_, settings_);
  manager_client_ = MustBuild(
      NewManagerClient(*http_client_service_, discovery_client_.get(), settings_.discovery));
  authorization_middleware_ = std::make_unique<tools::http::middleware::AuthorizationMiddleware>(
      manager_client_.get(), std::vector{tools::http::middleware::WithAuthorizationLogger(
                                 tools::logging::DefaultSystemLogger())});
  rest_service_ = api::http::NewRestService();
  healthcheck_handler_ = std::make_unique<api::http::health_check::Handler>();
  storage_handler_ = std::make_unique<api::http::storage::Handler>(*rest_service_, *use_cases_);
  metrics_service_ = std::make_unique<services::MetricsService>();
  metrics_handler_ =
      std::make_unique<api::http::metrics::Handler>(*metrics_service_, *rest_service_);
  // Stored objects of the S3 mode are fetched from the store (on a worker) under their keys as
  // the router unescaped them.
  const usecases::Serving storage_serving{.names_escaped_twice = !settings_.s3.enabled,
                                          .local = !settings_.s3.enabled};
  storage_downloads_ =
      std::make_unique<usecases::Downloads>(usecases::Downloads::Stores{*file_repo_}, *file_repo_,
                                            settings_.yandex_maps_api_key, storage_serving);
  // The front end's assets are files whatever the storage mode: the theme below the storage
  // root first, then the assets directory. Archives of them are packed beside stored objects.
  theme_repo_ = std::make_unique<repository::FileSystemRepo>(
      tools::JoinPath({settings_.storage.root_path, "themes/global"}));
  assets_repo_ = std::make_unique<repository::FileSystemRepo>(settings_.storage.assets_static_path);
  asset_downloads_ = std::make_unique<usecases::Downloads>(
      usecases::Downloads::Stores{*theme_repo_, *assets_repo_}, *file_repo_,
      settings_.yandex_maps_api_key);
  const std::string scratch_dir =
      tools::JoinPath({settings_.storage.root_path, std::string(repository::kTemporaryDirName)});
  if (settings_.pprof.enabled) {
    profiler_ = std::make_unique<api::http::pprof::Profiler>(scratch_dir);
    // Sampled only while a client watches, so after the server below exists.
    dashboard_ = std::make_unique<api::http::dashboard::Dashboard>(
        api::http::dashboard::Sources{.workers = [this] { return http_server_->Workers(); },
                                      .database = [this] { return db_->Stats(); }});
  }
  router_ = api::http::NewRouter({.AuthenticationMiddleware = *authentication_middleware_,
                                  .AuthorizationMiddleware = *authorization_middleware_,
                                  .HealthcheckHandler = *healthcheck_handler_,
                                  .StorageHandler = *storage_handler_,
                                  .MetricsHandler = *metrics_handler_,
                                  .StorageDownloads = *storage_downloads_,
                                  .AssetDownloads = *asset_downloads_,
                                  .Profiler = profiler_.get(),
                                  .Dashboard = dashboard_.get(),
                                  .StorageDebug = settings_.storage.debug},
                                 settings_.log);
  // Spool files are unnamed and vanish with the process, so they can share the service's own
  // temporary directory of the storage root (on the same disk as the files they become).
  http_server_ = api::http::NewHttpServer(*router_, settings_.http, scratch_dir);
  return *http_server_;
}

tools::remote::DiscoveryService& Components::BuildServiceRegistry() {
  BuildHttpServer();
  if (!discovery_service_)
    discovery_service_ = ProvideDiscoveryService(*discovery_client_, settings_.discovery);
  return *discovery_service_;
}

}  // namespace file_storage::di
