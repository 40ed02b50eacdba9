// The HTTP server object of the service, configured from the settings.
#pragma once

#include <memory>

#include "tools/http/router.hpp"
#include "tools/http/server.hpp"

namespace file_storage::api::http {

// Listens on http.host ":" http.port (an IPv6 host in brackets) with the router as handler,
// one-hour read and write time-outs and a 1 MiB header limit.
std::shared_ptr<tools::http::Server> NewHttpServer(std::shared_ptr<tools::http::Router> router);

}  // namespace file_storage::api::http
