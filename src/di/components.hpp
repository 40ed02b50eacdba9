// The components of the service, built in dependency order by the one object that owns them and
// destroyed in reverse order with it. Nothing is built up front: each step of the run sequence
// builds what it needs and what no earlier step built, so a command builds only what it uses
// (`migrate` needs the database alone) and a component that cannot be built stops the process at
// the step that first needs it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/api/amqp/storage/handler.hpp"
#include "src/api/http/dashboard/dashboard.hpp"
#include "src/api/http/health_check/handler.hpp"
#include "src/api/http/metrics/handler.hpp"
#include "src/api/http/pprof/profiler.hpp"
#include "src/api/http/rest_service/rest_service.hpp"
#include "src/api/http/storage/handler.hpp"
#include "src/config/config.hpp"
#include "src/di/migration_manager.hpp"
#include "src/di/remote_clients.hpp"
#include "src/jobs/clear_tmp_job.hpp"
#include "src/jobs/file_system_sync_job.hpp"
#include "src/jobs/migrate_to_s3_job.hpp"
#include "src/repository/db/extractor.hpp"
#include "src/repository/db/injector.hpp"
#include "src/repository/file_repo.hpp"
#include "src/repository/fs_repo.hpp"
#include "src/repository/metadata_repo.hpp"
#include "src/s3/client.hpp"
#include "src/services/process_metrics/metrics_service.hpp"
#include "src/usecases/download.hpp"
#include "src/usecases/use_case.hpp"
#include "tools/db/pool.hpp"
#include "tools/http/middleware/authentication.hpp"
#include "tools/http/middleware/authorization.hpp"
#include "tools/http/router.hpp"
#include "tools/http/server.hpp"
#include "tools/logging/broker/initialize.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/rabbitmq/router.hpp"
#include "tools/rabbitmq/server.hpp"

namespace file_storage::di {

// What the start-up synchronisation works on.
struct SyncStep {
  repository::MetadataRepo& metadata;
  repository::FileRepo& files;
  jobs::FileSystemSyncJob& job;
};

// What the start-up recovery of interrupted writes works on.
struct RecoveryStep {
  repository::MetadataRepo& metadata;
  repository::FileRepo& files;
};

// Each Build function builds, on its first call, what its step needs and returns it; later
// calls return the same components. A component that cannot be built writes its constructor's
// error text to standard error and ends the process with status 1. Building happens in the
// start-up task only: the functions are not meant to be called concurrently.
class Components {
 public:
  explicit Components(const config::Settings& settings) : settings_(settings) {}
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  const config::Settings& settings() const { return settings_; }

  // The schema migration and check: the database handle and the migration manager constructor.
  const MigrationManagerConstructor& BuildMigrations();
  // The start-up recovery of writes that ended processes left half done (both modes).
  RecoveryStep BuildRecovery();
  // The storage migration between the file system and S3 (run in both storage modes).
  jobs::MigrateToS3& BuildStorageMigration();
  // The start-up synchronisation of the storage root with the metadata.
  SyncStep BuildSync();
  // The temporary-file cleanup.
  jobs::ClearTmpJob& BuildCleanup();
  // The AMQP API: the broker connection (dialled here if no earlier step did), the storage
  // handler with its reply publisher, the router and the consumer server (not consuming yet).
  tools::rabbitmq::Server& BuildMessageBroker();
  // Ships the system logger's records to the broker's log exchange from now on, with
  // `instance_id` as their "instanceID" (InitializeSystemLogger on the broker connection, which
  // is dialled here if no earlier step did). A later call replaces the shipping of an earlier
  // one. A publisher that cannot be created ends the process with the fatal record
  // "Fail to initialize logPublisher, error: ...". Unlike the Build functions it may be called
  // from a service task (the registration) once the start-up steps have built the connection.
  void ShipLogs(const std::string& service, std::uint64_t instance_id);
  // The HTTP API: the clients of the platform it calls, its handlers, the router and the server
  // (not listening yet).
  tools::http::Server& BuildHttpServer();
  // The registration with the discovery service (after the HTTP API, whose clients it shares).
  tools::remote::DiscoveryService& BuildServiceRegistry();
  // The router BuildHttpServer built (its route table).
  const tools::http::Router& router() const { return *router_; }

 private:
  void BuildDatabase();
  void BuildRabbitConnection();
  void BuildRepositories();
  void BuildUseCases();

  const config::Settings& settings_;

  // In dependency order: a component is declared after everything it uses, so it is destroyed
  // before any of them. The data layer is shared the way its constructors take it; the pool in
  // particular stays alive while a connection it leased is in use.
  std::shared_ptr<tools::db::DB> db_;
  std::optional<MigrationManagerConstructor> migration_manager_;
  std::unique_ptr<repository::db::Extractor> extractor_;
  std::unique_ptr<repository::MetadataRepo> metadata_repo_;
  s3::Client s3_client_;
  std::unique_ptr<repository::FileRepo> file_repo_;
  std::unique_ptr<jobs::MigrateToS3> migrate_to_s3_job_;
  std::unique_ptr<jobs::FileSystemSyncJob> file_system_sync_job_;
  std::unique_ptr<repository::db::Injector> injector_;
  std::unique_ptr<usecases::UseCase> use_cases_;
  std::unique_ptr<jobs::ClearTmpJob> clear_tmp_job_;

  std::unique_ptr<tools::rabbitmq::Connection> rabbit_connection_;
  // Ends before the connection it publishes on.
  std::unique_ptr<tools::logging::broker::LogShipping> log_shipping_;
  std::unique_ptr<api::amqp::storage::Handler> amqp_storage_handler_;
  std::unique_ptr<tools::rabbitmq::Router> amqp_router_;
  std::unique_ptr<tools::rabbitmq::Server> amqp_server_;

  std::unique_ptr<tools::http::middleware::AuthenticationMiddleware> authentication_middleware_;
  std::unique_ptr<tools::remote::HTTPClientService> http_client_service_;
  std::unique_ptr<tools::remote::DiscoveryClient> discovery_client_;
  std::unique_ptr<tools::remote::ManagerHTTPClient> manager_client_;
  std::unique_ptr<tools::http::middleware::AuthorizationMiddleware> authorization_middleware_;
  std::unique_ptr<api::http::Service> rest_service_;
  std::unique_ptr<api::http::health_check::Handler> healthcheck_handler_;
  std::unique_ptr<api::http::storage::Handler> storage_handler_;
  // Opens the process handle it reads from when it is built, with the HTTP step.
  std::unique_ptr<services::MetricsService> metrics_service_;
  std::unique_ptr<api::http::metrics::Handler> metrics_handler_;
  std::unique_ptr<usecases::Downloads> storage_downloads_;
  std::unique_ptr<repository::FileSystemRepo> theme_repo_;
  std::unique_ptr<repository::FileSystemRepo> assets_repo_;
  std::unique_ptr<usecases::Downloads> asset_downloads_;
  // Only with `pprof.enabled`; they take connections over from the server, so they outlive it.
  std::unique_ptr<api::http::pprof::Profiler> profiler_;
  std::unique_ptr<api::http::dashboard::Dashboard> dashboard_;
  std::unique_ptr<tools::http::Router> router_;
  std::unique_ptr<tools::http::Server> http_server_;
  // Its heartbeat uses the discovery client; it ends before the client goes.
  std::unique_ptr<tools::remote::DiscoveryService> discovery_service_;
};

}  // namespace file_storage::di
