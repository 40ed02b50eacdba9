// The service's settings: one record filled once at start-up from defaults, the configuration
// file and QUORVANTIX_STORAGE_* environment variables, then read by every part.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/config/config_embedding.hpp"
#include "tools/core/error.hpp"

namespace file_storage::config {

inline constexpr std::string_view kEnvPrefix = "QUORVANTIX_STORAGE";
inline constexpr std::string_view kDefaultConfigPath =
    "/etc/quorvantix/platform/service/storage/config.json";

struct LogSettings {
  // Level threshold of the system logger, 0 (panic) to 6 (trace).
  std::uint32_t lvl = 4;
  std::string path = "/tmp/QUORVANTIX_STORAGE.log";
  bool with_response = false;
  // Records waiting for the broker's log exchange (while it is unreachable, or slower than the
  // service logs); beyond it the oldest are dropped.
  std::int64_t broker_queue_bytes = 4 << 20;
  // Ship records to the broker from the start of `run` (instance number 0), not only once the
  // service has registered with the discovery service.
  bool broker_from_start = false;
};

struct HttpSettings {
  std::string host = "127.0.0.1";
  std::string port = "6007";
  // A request body or an answer that makes no progress for this long is cut off (0: only the
  // one-hour limits on a whole request and a whole answer apply).
  std::int64_t idle_timeout_seconds = 60;
  // Open connections; more are closed as soon as they are accepted.
  std::int64_t max_connections = 10000;
  // Memory that request bodies, multipart form parts and answers of all requests together may
  // hold; past it they are spooled to unnamed files in the storage root's temporary directory.
  std::int64_t max_memory_bytes = 64 << 20;
};

struct DatabaseSettings {
  std::string dsn = "postgres:///storage";
  std::int64_t max_opened_connections = 100;
  std::int64_t max_idle_connections = 100;
  // Off behind a connection pooler in transaction mode, which cannot keep prepared statements.
  bool prepared_statements = true;
};

struct ModuleSettings {
  // The service's own back-end base URL and its front-end URL, announced to discovery.
  std::string back_url = "http://127.0.0.1:6007";
  std::string front_url;
};

struct StorageSettings {
  std::string root_path = "/usr/share/quorvantix/platform/file-storage/data/";
  std::string assets_static_path = "/usr/share/quorvantix/platform/file-storage/assets/";
  bool debug = false;
};

// Limits on what one unpacked archive may grow to; 0 turns a limit off.
struct ZipSettings {
  std::int64_t max_unpacked_size = 10LL << 30;  // bytes
  std::int64_t max_entries = 100000;
  std::int64_t max_depth = 100;
  std::int64_t max_ratio = 100;  // unpacked bytes per archive byte
};

struct RabbitMqSettings {
  // The broker's stock default account.
  std::string user = "guest";
  std::string password = "qopla";
  std::string host = "127.0.0.1";
  std::string port = "5672";
  std::string vhost;
  std::string exchange = "storage";
  std::string queue = "cmd.fileStorage.storage";
  std::string consumer = "storage";
  std::int64_t worker_pool_size = 10;
  // Deliveries each worker's channel may hold unacknowledged: commands waiting in the process
  // (up to worker_pool_size times this, bodies included) instead of in the broker.
  std::int64_t prefetch_count = 2;
};

struct DiscoverySettings {
  std::string url = "http://127.0.0.1:6111";
  // Seconds between two heartbeats of the registration.
  std::int64_t heartbeat_interval_seconds = 30;
  // Longest wait for the manager's address from discovery (its retries included) before a call
  // to the manager fails with 502; 0: as long as the caller waits.
  std::int64_t manager_lookup_timeout_seconds = 10;
};

struct PprofSettings {
  bool enabled = false;
};

struct S3Settings {
  // Host and port.
  std::string endpoint;
  std::string user;
  std::string password;
  bool use_ssl = false;
  // The storage mode: true keeps files in S3, false on the file system.
  bool enabled = false;
};

// Constructed with the defaults. Fields are bound to the record's address, so it is neither
// copied nor moved.
class Settings {
 public:
  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Loads the file at `path` (the default path when empty) and the environment over the
  // defaults. A value that cannot be converted ends the process with status 1.
  void Initialize(std::string_view path);
  // Initialize without ending the process: the conversion failure is returned.
  tools::Status Load(std::string_view path);

  // The record as "env" assignments, "yaml", or (anything else) JSON.
  std::string Marshal(std::string_view format) const { return embedding.Marshal(format); }

  tools::config::ConfigEmbedding embedding;
  // The instance number from the discovery registration: written by the registration task
  // while the stop hook may read it; the one setting that changes while the service runs, so
  // parts that hold the record read-only may still record it.
  mutable std::atomic<std::uint64_t> DiscoveryID{0};
  std::string yandex_maps_api_key;
  LogSettings log;
  HttpSettings http;
  DatabaseSettings database;
  ModuleSettings module;
  StorageSettings storage;
  ZipSettings zip;
  RabbitMqSettings rabbit_mq;
  DiscoverySettings discovery;
  PprofSettings pprof;
  S3Settings s3;

 private:
  std::vector<tools::config::Field> Fields();
};

// The process-wide record.
Settings& Config();

}  // namespace file_storage::config
