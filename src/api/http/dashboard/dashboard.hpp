// The live runtime dashboard under /debug/dashboard: a page that plots the service's figures
// (figures.hpp), fed once a second over a WebSocket at /debug/dashboard/ws. The streams run on
// the dashboard's own thread; each client has a short queue of frames, and a client that reads
// slower than frames come loses frames instead of holding anything else up.
#pragma once

#include <memory>
#include <string_view>
#include <thread>

#include "src/api/http/dashboard/figures.hpp"
#include "tools/http/exchange.hpp"

namespace file_storage::api::http::dashboard {

class Dashboard {
 public:
  // Open data streams; more are refused with 503.
  static constexpr std::size_t kMaxClients = 16;
  // Frames waiting for one client; newer frames are dropped while it is full.
  static constexpr std::size_t kMaxQueuedFrames = 4;

  // Frames go to every client once a second while any is connected. The dashboard takes
  // connections over from the HTTP server, so it must outlive the server.
  explicit Dashboard(Sources sources);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // GET <prefix>/*filepath: "/ws" opens a data stream, anything else is the page or an asset.
  void Handle(tools::http::Exchange& ex);

  // The streams' state, known to the dashboard's source only.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace file_storage::api::http::dashboard
