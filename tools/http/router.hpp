// Routes a request by method and path pattern to an ordered handler chain. Patterns hold fixed
// segments, named segments ":name" and a trailing catch-all "*name" that captures the rest of
// the path with its leading slash. A path that differs from a route only by a trailing slash is
// redirected (301 for GET, 307 otherwise); anything else unmatched runs the global chain and is
// answered 404 "404 page not found" (no 405).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/http/exchange.hpp"

namespace tools::http {

class Router;

// Tells whether a request to a route can be served without blocking the thread it runs on: no
// database, no outbound call, no body to read, no long computation anywhere in the route's chain,
// middleware included (reading a local file is fine, and so is writing the answer, which the
// server then sends without waiting for the client). Such a request is served on the I/O thread
// that read it, sparing the hand-over to a worker and back. Empty: never.
using NonBlockingCheck = std::function<bool(const Request&)>;
// The check of a route whose every request is served without blocking.
inline bool AlwaysNonBlocking(const Request&) {
  return true;
}

// A path prefix with handlers put in front of every route registered through it.
class RouterGroup {
 public:
  // A sub-group: prefix joined with `relative`, handlers appended to this group's handlers.
  RouterGroup Group(std::string_view relative, HandlersChain handlers = {}) const;
  // Adds handlers to this group (on the router itself: the global chain).
  void Use(HandlerFunc handler);

  // Registers `handlers` (after the group's) for `method` and the joined pattern. Registering
  // the same method and pattern twice, or a malformed pattern, stops the program: the route
  // table is fixed code.
  void Handle(std::string_view method, std::string_view relative, HandlersChain handlers,
              NonBlockingCheck non_blocking = {});
  void GET(std::string_view relative, HandlersChain h, NonBlockingCheck non_blocking = {}) {
    Handle("GET", relative, std::move(h), std::move(non_blocking));
  }
  void HEAD(std::string_view relative, HandlersChain h, NonBlockingCheck non_blocking = {}) {
    Handle("HEAD", relative, std::move(h), std::move(non_blocking));
  }
  void PUT(std::string_view relative, HandlersChain h) { Handle("PUT", relative, std::move(h)); }
  void POST(std::string_view relative, HandlersChain h) { Handle("POST", relative, std::move(h)); }
  void DELETE(std::string_view relative, HandlersChain h) {
    Handle("DELETE", relative, std::move(h));
  }

  const std::string& BasePath() const { return base_path_; }

 protected:
  RouterGroup(Router* router, std::string base_path, HandlersChain handlers)
      : router_(router), base_path_(std::move(base_path)), handlers_(std::move(handlers)) {}

  Router* router_;
  std::string base_path_;
  HandlersChain handlers_;
};

// One registered route.
struct RouteInfo {
  std::string method;
  std::string pattern;
};

class Router : public RouterGroup {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Dispatches one request; this is the server's handler.
  void ServeHTTP(Request& request, ResponseWriter& writer);
  // Whether the request's route has a NonBlockingCheck and it passes (an unmatched path: no).
  bool NeverBlocks(const Request& request) const;
  // Every route in registration order (what an API description must cover).
  const std::vector<RouteInfo>& Routes() const { return routes_; }

 private:
  friend class RouterGroup;
  struct Tree;
  void AddRoute(std::string_view method, std::string pattern, HandlersChain handlers,
                NonBlockingCheck non_blocking);

  std::map<std::string, std::unique_ptr<Tree>, std::less<>> trees_;
  std::vector<RouteInfo> routes_;
};

}  // namespace tools::http
