#include "src/api/http/server.hpp"

#include "src/config/config.hpp"

namespace file_storage::api::http {

std::shared_ptr<tools::http::Server> NewHttpServer(std::shared_ptr<tools::http::Router> router) {
  const auto& settings = config::Config();
  tools::http::ServerOptions options{
      .address = tools::http::JoinHostPort(settings.http.host, settings.http.port),
      .max_header_bytes = 1 << 20,
      .read_timeout = std::chrono::seconds(3600),
      .write_timeout = std::chrono::seconds(3600),
      .serve_inline =
          [router](const tools::http::Request& request) { return router->NeverBlocks(request); },
  };
  return std::make_shared<tools::http::Server>(
      options, [router](tools::http::Request& request, tools::http::ResponseWriter& writer) {
        router->ServeHTTP(request, writer);
      });
}

}  // namespace file_storage::api::http
