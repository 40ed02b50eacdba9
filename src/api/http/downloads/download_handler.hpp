// Downloads of stored files and the front end's static assets: the file-system download handler,
// the no-cache wrapper of the asset routes and their registration on a router group.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/services/multi_dir_fs.hpp"
#include "src/usecases/file_modify.hpp"
#include "tools/http/router.hpp"

namespace file_storage::api::http {

using ModifyFileFunc =
    std::function<usecases::ModifiedFile(const usecases::RequestModifyFile& request)>;

// Serves the file named by the route parameter "filepath" from `fs`, through `modify` (zip of a
// directory, bundle rewrite). Failures are bare statuses: 404 for a name that cannot be opened,
// 500 for everything else.
tools::http::HandlerFunc CreateStorageHandler(std::shared_ptr<const services::FileSystem> fs,
                                              ModifyFileFunc modify);

// Makes every answer of `handler` uncachable and never a 304.
tools::http::HandlerFunc NoCache(tools::http::HandlerFunc handler);

// GET and HEAD on route + "/*filepath": stored files below the storage root.
void RouteStorageHandler(std::string_view route, tools::http::RouterGroup& group,
                         const std::string& root_path, ModifyFileFunc modify);

// GET and HEAD on route + "/*filepath", without caching: the assets under "themes/global" below
// the storage root first, then those of the assets directory.
void RouteStaticNoCacheHandler(std::string_view route, tools::http::RouterGroup& group,
                               const std::string& root_path, const std::string& assets_static_path,
                               ModifyFileFunc modify);

}  // namespace file_storage::api::http
