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
#include "tools/http/placement.hpp"

namespace tools::http {

class Router;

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
              PlacementCheck placement = {});
  void GET(std::string_view relative, HandlersChain h, PlacementCheck placement = {}) {
    Handle("GET", relative, std::move(h), std::move(placement));
  }
  void HEAD(std::string_view relative, HandlersChain h, PlacementCheck placement = {}) {
    Handle("HEAD", relative, std::move(h), std::move(placement));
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
  // Where the request's route says it is served (an unmatched path: on a worker).
  Placement PlaceOf(const Request& request) const;
  // Every route in registration order (what an API description must cover).
  const std::vector<RouteInfo>& Routes() const { return routes_; }

 private:
  friend class RouterGroup;
  struct Tree;
  void AddRoute(std::string_view method, std::string pattern, HandlersChain handlers,
                PlacementCheck placement);

  std::map<std::string, std::unique_ptr<Tree>, std::less<>> trees_;
  std::vector<RouteInfo> routes_;
};

}  // namespace tools::http
