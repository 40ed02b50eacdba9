/*
 * Assembles the route table and the middleware chain at start-up. NewRouter builds the metrics
 * factory, registers the profiler routes if they are wanted, then adds tracing, metrics, request
 * log and recovery, and last the API, metrics and documentation routes. The order matters, because
 * middleware applies to routes registered after it. Handlers are mostly captured by reference, so
 * they have to live as long as the router.
 */
#include "src/api/http/router.hpp"

#include <cstdio>
#include <cstdlib>

#include "src/api/http/downloads/download_handler.hpp"
#include "src/api/http/log_formatter.hpp"
#include "src/api/http/recovery.hpp"
#include "src/docs/docs.hpp"
#include "tools/http/media_types.hpp"
#include "tools/http/metrics/metrics_factory.hpp"
#include "tools/http/middleware/recovery.hpp"
#include "tools/http/middleware/request_log.hpp"
#include "tools/http/middleware/tracing.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/metrics/log_drops_collector.hpp"

namespace file_storage::api::http {

namespace {

using tools::http::Exchange;
using tools::http::HandlerFunc;
namespace mw = tools::http::middleware;

constexpr std::string_view kServiceName = "file-storage";

// Unwraps a result that start-up cannot do without. On failure it prints the step and the error to
// stderr and exits with status 1, so no router is ever returned half built.
template <class T>
T MustBuild(tools::Result<T> built, std::string_view what) {
  if (!built) {
    // The view need not end in a null character, so its length is passed along with it.
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 built.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*built);
}

// Captures the handler object itself, not the RouterDependencies it was reached through. The
// handler is taken as const, so only const methods can be bound this way.
template <class H, class M>
HandlerFunc Bind(const H& handler, M method) {
  return [&handler, method](Exchange& ex) { (handler.*method)(ex); };
}

void registerHandlers(tools::http::Router& router, const RouterDependencies& deps) {
  const auto& auth = deps.AuthenticationMiddleware;
  const auto& storage = deps.StorageHandler;
  using storage::Handler;

  auto api = router.Group("/api");
  // The health check answers from memory; it is served without waiting for a worker.
  api.GET("/health-check", {Bind(deps.HealthcheckHandler, &health_check::Handler::Check)},
          tools::http::AlwaysInline);
  api.GET("/v1/metrics", {Bind(deps.MetricsHandler, &metrics::Handler::GetMetrics)});

  // Every route added to this group, or to a group made from it, passes authentication first.
  auto v1 = api.Group("/v1", {[&auth](Exchange& ex) { auth.Handle(ex); }});
  // The authorization check stands before the upload in the handler list, so it can refuse the
  // caller before anything is stored. Without StorageDebug the route does not exist at all.
  if (deps.StorageDebug) {
    // Any caller the manager knows, shared or not, with any method.
    v1.PUT("/storage", {deps.AuthorizationMiddleware.Authorization(
                            {mw::AuthorizeUser, mw::AuthorizeShared({mw::NotReadOnly()})}),
                        Bind(storage, &Handler::PutFileTmp)});
  }
  // The same handler as the module route below, but behind authentication and without the fiber
  // placement.
  v1.GET("/storage-meta/*relative_path", {Bind(storage, &Handler::GetFileMeta)});
  RouteStaticNoCacheHandler("/static", v1, deps.AssetDownloads);
  auto v1_downloads = v1.Group("/");
  RouteStorageHandler("/storage", v1_downloads, deps.StorageDownloads);

  auto module = api.Group("/module/v1");
  RouteStorageHandler("/storage", module, deps.StorageDownloads);
  // The lookup other services make most: only the database is waited for, so it runs as a fiber
  // on the I/O thread instead of taking a worker.
  module.GET("/storage-meta/*relative_path", {Bind(storage, &Handler::GetFileMeta)},
             tools::http::AlwaysOnLoopFiber);
  module.PUT("/persistent-storage", {Bind(storage, &Handler::PutFile)});
  module.PUT("/storage", {Bind(storage, &Handler::PutFileTmp)});
  module.DELETE("/storage/*relative_path", {Bind(storage, &Handler::DeleteFile)});
  module.POST("/storage/unpack/*relative_path", {Bind(storage, &Handler::UnpackZip)});
  module.POST("/storage/move-to-static/*relative_path", {Bind(storage, &Handler::MoveToStatic)});
  module.POST("/storage/save-to-bucket/*relative_path", {Bind(storage, &Handler::SaveToBucket)});
  module.POST("/storage/make-permanent/*relative_path", {Bind(storage, &Handler::MakePermanent)});
  module.POST("/storage/make-temporary/*relative_path", {Bind(storage, &Handler::MakeTemporary)});
}

// The profiler's routes; registered before any global middleware, so they run none.
void registerProfilerHandlers(tools::http::Router& router, pprof::Profiler& profiler,
                              dashboard::Dashboard& dashboard) {
  using pprof::Profiler;
  auto debug = router.Group("/debug/pprof");
  debug.GET("/", {Bind(profiler, &Profiler::Index)});
  debug.GET("/cmdline", {Bind(profiler, &Profiler::Cmdline)});
  // Profile changes the profiler and is not const, so Bind cannot take it and a lambda does.
  debug.GET("/profile", {[&profiler](Exchange& ex) { profiler.Profile(ex); }});
  debug.GET("/symbol", {Bind(profiler, &Profiler::Symbol)});
  debug.POST("/symbol", {Bind(profiler, &Profiler::Symbol)});
  debug.GET("/heap", {Bind(profiler, &Profiler::Heap)});
  debug.GET("/allocs", {Bind(profiler, &Profiler::Allocs)});
  debug.GET("/threads", {Bind(profiler, &Profiler::Threads)});
  debug.GET("/goroutine", {Bind(profiler, &Profiler::Goroutine)});
  // The reference captured below points into the constant table, which lives as long as the
  // program. Iterating by value would leave each handler with a dangling reference. The entry
  // "trace", for example, becomes /debug/pprof/trace.
  for (const pprof::Unavailable& what : pprof::kUnavailable)
    debug.GET("/" + std::string(what.name),
              {[&what](Exchange& ex) { Profiler::NotAvailable(ex, what); }});
  router.GET("/debug/dashboard/*filepath", {[&dashboard](Exchange& ex) { dashboard.Handle(ex); }});
}

// The API descriptions (doc.json, api.json), the viewer at index.html and its assets.
void ServeSwagger(Exchange& ex) {
  std::string any = ex.Param("any");
  // The empty case must be caught here as well, since substr(1) below throws on an empty string.
  if (any == "/" || any.empty()) {
    ex.writer().Header().Set("Location", "/swagger/index.html");
    ex.Status(301);
    return;
  }
  // Removes the leading slash: "/doc.json" is looked up as "doc.json". An unknown name gives an
  // empty file and a 404.
  std::string_view name = std::string_view(any).substr(1);
  std::string_view file = docs::SwaggerFile(name);
  if (file.empty())
    return ex.String(404, "404 page not found");
  if (name.ends_with(".json"))
    return ex.JSON(200, file);
  ex.Data(200, tools::http::TypeByExtension(tools::http::Extension(name)), file);
}

}  // namespace

std::unique_ptr<tools::http::Router> NewRouter(const RouterDependencies& deps,
                                               const config::LogSettings& log) {
  using namespace tools::http::metrics;
  // One factory makes both the middleware that records requests and the /metrics_v2 handler.
  auto factory = MustBuild(
      MetricsFactory::New({WithTraceIDExemplar(), WithServiceName(std::string(kServiceName)),
                           WithCollector(tools::metrics::NewLogDropsCollector())}),
      "NewRouter MetricsFactory");

  auto router = std::make_unique<tools::http::Router>();
  // Needs both: with only one of them set, neither the profiler nor the dashboard gets a route.
  if (deps.Profiler != nullptr && deps.Dashboard != nullptr)
    registerProfilerHandlers(*router, *deps.Profiler, *deps.Dashboard);

  router->Use(mw::Tracing());
  router->Use(MustBuild(factory->RequestMetrics(), "NewRouter RequestMetrics"));

  router->Use(mw::SystemLog({.Logger = tools::logging::DefaultSystemLogger(),
                             .Formatter = formatter,
                             .SkipPaths = {"/api/v1/metrics", "/api/health-check", "/metrics_v2"},
                             .WithResponse = log.with_response}));
  // Added last and so closest to the handlers, which leaves the request log and metrics around the
  // 500 it answers with. The report goes to the system log at info level, while Recovery writes
  // the client's answer.
  router->Use(mw::CustomRecoveryWithWriter(
      [](std::string_view report) {
        tools::logging::DefaultSystemLogger()
            .WriterLevel(tools::logging::Level::kInfo)
            .Write(report);
      },
      Recovery));

  // Must follow the Use calls above, or these routes would run without the middleware.
  registerHandlers(*router, deps);
  router->GET("/metrics_v2", {MustBuild(factory->Metrics(), "NewRouter Metrics")});
  router->GET("/swagger/*any", {ServeSwagger});
  return router;
}

}  // namespace file_storage::api::http
