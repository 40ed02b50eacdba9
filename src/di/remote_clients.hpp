// The service's clients of the platform: the one outbound HTTP client with its request log,
// the discovery client, the registration with its heartbeat, and the manager client.
#pragma once

#include <memory>
#include <string>

#include "src/config/config.hpp"
#include "tools/remote/discovery_client.hpp"
#include "tools/remote/discovery_service.hpp"
#include "tools/remote/http_client.hpp"
#include "tools/remote/manager_client.hpp"

namespace file_storage::di {

// The name this service registers under and announces to the manager.
inline constexpr const char* kModuleName = "file-storage";

// "outgoing request | StatusCode=%d | Method=%s | URL=%s | Duration=%s", then
// " | ResponseBody=%s" when the answer's text was kept and is not empty.
std::string OutgoingRequestFormatter(const tools::remote::LogParams& params);

// The request log (heartbeats answered 200 left out, bodies with `log.with_response`) and trace
// propagation around the libcurl transport.
std::unique_ptr<tools::remote::HTTPClientService> ProvideHTTPClientService(
    const config::LogSettings& log);

std::unique_ptr<tools::remote::DiscoveryClient> NewDiscoveryClient(
    const tools::remote::HTTPClientService& http, const config::Settings& settings);

// Heartbeats every `discovery.heartbeat_interval_seconds`.
std::unique_ptr<tools::remote::DiscoveryService> ProvideDiscoveryService(
    const tools::remote::DiscoveryClient& client, const config::DiscoverySettings& discovery);

// "manager_client - NewManagerHTTPClient NewManagerHTTPClient failed" when it cannot be made.
tools::Result<std::unique_ptr<tools::remote::ManagerHTTPClient>> NewManagerClient(
    const tools::remote::HTTPClientService& http, const tools::remote::DiscoveryClient* discovery,
    const config::DiscoverySettings& discovery_settings);

}  // namespace file_storage::di
