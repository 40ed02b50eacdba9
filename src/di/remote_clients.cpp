/*
 * Builds the outbound clients from the settings, in layers: the HTTP client carries logging and
 * tracing, the discovery client works through it, the discovery service sends heartbeats with that
 * client, and the manager client uses both the HTTP and the discovery client. They share the
 * default system logger and identify the service by kModuleName.
 */
#include "src/di/remote_clients.hpp"

#include <cstdio>
#include <cstdlib>

#include "tools/core/duration.hpp"
#include "tools/core/format.hpp"
#include "tools/core/version.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::di {

std::string OutgoingRequestFormatter(const tools::remote::LogParams& params) {
  std::string line = tools::Format(
      "outgoing request | StatusCode=%d | Method=%s | URL=%s | Duration=%s", params.StatusCode,
      params.Method, params.URL, tools::FormatDuration(params.Duration));
  // The body part is left out entirely when empty, so a line without it ends at the duration.
  if (!params.Response.empty())
    line += tools::Format(" | ResponseBody=%s", params.Response);
  return line;
}

std::unique_ptr<tools::remote::HTTPClientService> ProvideHTTPClientService(
    const config::LogSettings& log) {
  using namespace tools::remote;
  // The skipped path is "/api/module/v1/discovery/file-storage". kModuleName is a plain char
  // pointer, so it must become a std::string before it can be joined to the literal. Since the
  // path follows the name, renaming the module keeps its heartbeats out of the log.
  return NewHTTPClientService(
      {WithLogger({.Logger = tools::logging::DefaultSystemLogger(),
                   .Formatter = OutgoingRequestFormatter,
                   .Skip = {.OKStatus = {"/api/module/v1/discovery/" + std::string(kModuleName)},
                            .AllStatuses = {}},
                   .WithResponse = log.with_response}),
       WithTraceInjection()});
}

std::unique_ptr<tools::remote::DiscoveryClient> NewDiscoveryClient(
    const tools::remote::HTTPClientService& http, const config::Settings& settings) {
  using namespace tools::remote;
  // The module's own front and back URLs come from `settings.module`, while the address of the
  // discovery server comes from `settings.discovery`.
  return NewClient(http, {ClientWithLogger(tools::logging::DefaultSystemLogger())},
                   {.FrontURL = settings.module.front_url,
                    .BackURL = settings.module.back_url,
                    .Name = kModuleName,
                    .DisplayName = "File-storage",
                    .Type = "core",
                    .DiscoveryAddress = settings.discovery.url,
                    .Version = tools::GetVersion()});
}

std::unique_ptr<tools::remote::DiscoveryService> ProvideDiscoveryService(
    const tools::remote::DiscoveryClient& client, const config::DiscoverySettings& discovery) {
  // The setting is a count of whole seconds, so 30 means one heartbeat every 30 seconds.
  return std::make_unique<tools::remote::DiscoveryService>(
      client, std::chrono::seconds(discovery.heartbeat_interval_seconds),
      tools::logging::DefaultSystemLogger());
}

tools::Result<std::unique_ptr<tools::remote::ManagerHTTPClient>> NewManagerClient(
    const tools::remote::HTTPClientService& http, const tools::remote::DiscoveryClient* discovery,
    const config::DiscoverySettings& discovery_settings) {
  using namespace tools::remote;
  // A missing discovery client ends the process here with status 1; it is not reported through the
  // Result, which carries only the failure to make the client.
  if (discovery == nullptr) {
    std::fputs("is nil!\n", stderr);
    std::exit(1);
  }
  // The HTTP and discovery clients are passed as plain pointers, so ownership stays with the
  // caller.
  auto client = NewManagerHTTPClient(
      &http, discovery, kModuleName,
      {ManagerHTTPClientWithLogger(tools::logging::DefaultSystemLogger())},
      {DiscoveryWithTimeout(
          std::chrono::seconds(discovery_settings.manager_lookup_timeout_seconds))});
  if (!client)
    return tools::Wrap(client.error(),
                       "manager_client - NewManagerHTTPClient NewManagerHTTPClient failed");
  return client;
}

}  // namespace file_storage::di
