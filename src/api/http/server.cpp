/*
 * Translates the configuration into server options and connects the server to the router, which
 * both places each request and serves it. The router is captured by reference and must outlive the
 * server.
 */
#include "src/api/http/server.hpp"

#include <algorithm>

namespace file_storage::api::http {

std::unique_ptr<tools::http::Server> NewHttpServer(tools::http::Router& router,
                                                   const config::HttpSettings& http,
                                                   std::string spool_dir) {
  // Configured numbers are bounded before the cast to an unsigned type, where -1 would become a
  // huge limit: max_connections -1 becomes 1, and a negative memory limit becomes 0.
  tools::http::ServerOptions options{
      .address = tools::http::JoinHostPort(http.host, http.port),
      .max_header_bytes = 1 << 20,
      .read_timeout = std::chrono::seconds(3600),
      .write_timeout = std::chrono::seconds(3600),
      .idle_timeout = std::chrono::seconds(std::max<std::int64_t>(http.idle_timeout_seconds, 0)),
      .max_connections = static_cast<std::size_t>(std::max<std::int64_t>(http.max_connections, 1)),
      .max_body_memory = static_cast<std::size_t>(std::max<std::int64_t>(http.max_memory_bytes, 0)),
      .spool_dir = std::move(spool_dir),
      .place = [&router](const tools::http::Request& request) { return router.PlaceOf(request); },
  };
  return std::make_unique<tools::http::Server>(
      options, [&router](tools::http::Request& request, tools::http::ResponseWriter& writer) {
        router.ServeHTTP(request, writer);
      });
}

}  // namespace file_storage::api::http
