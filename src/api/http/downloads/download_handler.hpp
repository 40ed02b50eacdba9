// Downloads of stored files and the front end's static assets: the download handler, the
// no-cache wrapper of the asset routes and their registration on a router group. Statuses,
// headers, ranges and conditional requests are decided here and in tools/http; what is served
// comes from the download use case.
#pragma once

#include <memory>
#include <string_view>

#include "src/usecases/download.hpp"
#include "tools/http/router.hpp"

namespace file_storage::api::http {

// Serves the object named by the route parameter "filepath" through `downloads` (zip of a
// directory, bundle rewrite). Failures are bare statuses: 404 for an object that is not there,
// 500 for everything else.
tools::http::HandlerFunc CreateStorageHandler(const usecases::Downloads& downloads);

// Makes every answer of `handler` uncachable and never a 304.
tools::http::HandlerFunc NoCache(tools::http::HandlerFunc handler);

// GET and HEAD on route + "/*filepath": stored objects.
void RouteStorageHandler(std::string_view route, tools::http::RouterGroup& group,
                         const usecases::Downloads& storage);

// GET and HEAD on route + "/*filepath", without caching: the front end's assets.
void RouteStaticNoCacheHandler(std::string_view route, tools::http::RouterGroup& group,
                               const usecases::Downloads& assets);

}  // namespace file_storage::api::http
