/*
 * Ties the name of each setting to its member in the settings record and fills that record through
 * `embedding`. Load and Initialize pass on the same path, field list and environment prefix, and
 * differ only in what a failed conversion does. Config hands out the one record the process
 * shares.
 */
#include "src/config/config.hpp"

namespace file_storage::config {

using tools::config::Bind;

// The key tree's order and names: one line per setting.
std::vector<tools::config::Field> Settings::Fields() {
  // A dot in a name follows the nesting of the record: "log.lvl" is the member `lvl` of `log`. A
  // member without a line here is not bound, so loading leaves it at its default.
  return {
      Bind("DiscoveryID", DiscoveryID),
      Bind("yandex_maps_api_key", yandex_maps_api_key),
      Bind("log.lvl", log.lvl),
      Bind("log.path", log.path),
      Bind("log.with_response", log.with_response),
      Bind("log.broker_queue_bytes", log.broker_queue_bytes),
      Bind("log.broker_from_start", log.broker_from_start),
      Bind("http.host", http.host),
      Bind("http.port", http.port),
      Bind("http.idle_timeout_seconds", http.idle_timeout_seconds),
      Bind("http.max_connections", http.max_connections),
      Bind("http.max_memory_bytes", http.max_memory_bytes),
      Bind("database.dsn", database.dsn),
      Bind("database.max_opened_connections", database.max_opened_connections),
      Bind("database.max_idle_connections", database.max_idle_connections),
      Bind("database.prepared_statements", database.prepared_statements),
      Bind("module.back_url", module.back_url),
      Bind("module.front_url", module.front_url),
      Bind("storage.root_path", storage.root_path),
      Bind("storage.assets_static_path", storage.assets_static_path),
      Bind("storage.debug", storage.debug),
      Bind("zip.max_unpacked_size", zip.max_unpacked_size),
      Bind("zip.max_entries", zip.max_entries),
      Bind("zip.max_depth", zip.max_depth),
      Bind("zip.max_ratio", zip.max_ratio),
      Bind("rabbit_mq.user", rabbit_mq.user),
      Bind("rabbit_mq.password", rabbit_mq.password),
      Bind("rabbit_mq.host", rabbit_mq.host),
      Bind("rabbit_mq.port", rabbit_mq.port),
      Bind("rabbit_mq.vhost", rabbit_mq.vhost),
      Bind("rabbit_mq.exchange", rabbit_mq.exchange),
      Bind("rabbit_mq.queue", rabbit_mq.queue),
      Bind("rabbit_mq.consumer", rabbit_mq.consumer),
      Bind("rabbit_mq.worker_pool_size", rabbit_mq.worker_pool_size),
      Bind("rabbit_mq.prefetch_count", rabbit_mq.prefetch_count),
      Bind("discovery.url", discovery.url),
      Bind("discovery.heartbeat_interval_seconds", discovery.heartbeat_interval_seconds),
      Bind("discovery.manager_lookup_timeout_seconds", discovery.manager_lookup_timeout_seconds),
      Bind("pprof.enabled", pprof.enabled),
      Bind("s3.endpoint", s3.endpoint),
      Bind("s3.user", s3.user),
      Bind("s3.password", s3.password),
      Bind("s3.use_ssl", s3.use_ssl),
      Bind("s3.enabled", s3.enabled),
  };
}

// An empty path selects kDefaultConfigPath: Load("") reads that file, while Load("a.json") reads
// a.json. The failure goes back to the caller.
tools::Status Settings::Load(std::string_view path) {
  return embedding.Load(std::string(path.empty() ? kDefaultConfigPath : path), Fields(),
                        std::string(kEnvPrefix));
}

// Returns nothing, so a caller that wants to handle a bad value itself has to use Load.
void Settings::Initialize(std::string_view path) {
  embedding.Init(std::string(path.empty() ? kDefaultConfigPath : path), Fields(),
                 std::string(kEnvPrefix));
}

Settings& Config() {
  // Built on the first call, which the language makes thread-safe, and shared by reference
  // afterwards. Until it is loaded it holds the defaults, such as port "6007". Apart from
  // DiscoveryID its members are not atomic, so loading has to finish before other threads read
  // them.
  static Settings settings;
  return settings;
}

}  // namespace file_storage::config
