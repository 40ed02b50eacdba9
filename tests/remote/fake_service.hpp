// A stand-in for another team's service (discovery, manager) on a loopback port: it records
// every request it receives and answers what the test tells it to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/http/test_server.hpp"
#include "tools/http/headers.hpp"

namespace test_remote {

struct Received {
  std::string method;
  std::string path;   // decoded, without query
  std::string query;  // raw
  tools::http::Headers headers;
  std::string body;
  // "ip:port" of the connection it came on.
  std::string remote_addr;
};

struct Answer {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Held back this long before answering (a slow peer); ends early when the service stops.
  std::chrono::milliseconds delay{0};
};

class FakeService {
 public:
  using Responder = std::function<Answer(const Received&)>;

  // Answers 200 "{}" until SetResponder.
  FakeService();
  ~FakeService();

  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }

  void SetResponder(Responder responder);
  // Every request so far, in order of arrival.
  std::vector<Received> Requests() const;
  // The requests so far whose method and path match.
  std::vector<Received> Requests(std::string_view method, std::string_view path) const;
  // Waits until `count` requests matching method and path arrived; false after `limit`.
  bool WaitFor(std::string_view method, std::string_view path, std::size_t count,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  void Serve(tools::http::Request& request, tools::http::ResponseWriter& writer);

  mutable std::mutex mutex_;  // guards received_ and responder_
  mutable std::condition_variable arrived_;
  std::vector<Received> received_;
  Responder responder_;
  bool stopping_ = false;
  test_http::RunningServer server_;
};

}  // namespace test_remote
