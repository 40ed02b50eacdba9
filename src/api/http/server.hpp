// The HTTP server object of the service, configured from its settings.
#pragma once

#include <memory>
#include <string>

#include "src/config/config.hpp"
#include "tools/http/router.hpp"
#include "tools/http/server.hpp"

namespace file_storage::api::http {

// Listens on host ":" port (an IPv6 host in brackets) of `http` with the router (which must
// outlive the server) as handler, one-hour read and write time-outs, a 1 MiB header limit and
// the limits of `http` on idle transfers, connections and held memory. Bodies and answers past
// the memory limit are spooled to unnamed files in `spool_dir`.
std::unique_ptr<tools::http::Server> NewHttpServer(tools::http::Router& router,
                                                   const config::HttpSettings& http,
                                                   std::string spool_dir);

}  // namespace file_storage::api::http
