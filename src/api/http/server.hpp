// The HTTP server object of the service, configured from the settings.
#pragma once

#include <memory>
#include <string>

#include "tools/http/router.hpp"
#include "tools/http/server.hpp"

namespace file_storage::api::http {

// Listens on http.host ":" http.port (an IPv6 host in brackets) with the router as handler,
// one-hour read and write time-outs, a 1 MiB header limit and the http.* limits on idle
// transfers, connections and held memory. Bodies and answers past the memory limit are spooled
// to unnamed files in `spool_dir`.
std::shared_ptr<tools::http::Server> NewHttpServer(std::shared_ptr<tools::http::Router> router,
                                                   std::string spool_dir);

}  // namespace file_storage::api::http
