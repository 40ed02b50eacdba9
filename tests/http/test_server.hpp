// Runs a tools::http::Server on a free loopback port for the length of a test.
#pragma once

#include <pthread.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include "tools/http/server.hpp"

namespace test_http {

// The name of the calling thread: the server's I/O threads are "http-io".
inline std::string ThreadName() {
  std::array<char, 16> name{};
  ::pthread_getname_np(::pthread_self(), name.data(), name.size());
  return name.data();
}

class RunningServer {
 public:
  explicit RunningServer(tools::http::ServerHandler handler,
                         tools::http::ServerOptions options = {})
      : server_([&] {
          if (options.address.empty())
            options.address = "127.0.0.1:0";
          options.worker_threads = options.worker_threads == 64 ? 8 : options.worker_threads;
          return std::make_unique<tools::http::Server>(options, std::move(handler));
        }()) {
    listen_status_ = server_->Listen();
    if (listen_status_.ok())
      thread_ = std::thread([this] { serve_status_ = server_->ListenAndServe(); });
  }
  ~RunningServer() {
    if (thread_.joinable()) {
      (void)server_->Shutdown(tools::Context::Background());
      thread_.join();
    }
  }

  tools::http::Server& server() { return *server_; }
  const tools::Status& listen_status() const { return listen_status_; }
  // Waits for ListenAndServe to return (after a Shutdown) and gives its result.
  tools::Status Join() {
    thread_.join();
    return serve_status_;
  }
  std::string url() const { return "http://" + server_->LocalAddr(); }
  int port() const {
    auto addr = server_->LocalAddr();
    return std::stoi(addr.substr(addr.rfind(':') + 1));
  }

 private:
  std::unique_ptr<tools::http::Server> server_;
  tools::Status listen_status_;
  tools::Status serve_status_;
  std::thread thread_;
};

}  // namespace test_http
