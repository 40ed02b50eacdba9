/*
 * Keeps one tree of path segments per HTTP method and runs the handler chain of the route a
 * request matches. Registration flows from a group, which puts its prefix and handlers in front,
 * through AddRoute into the method's tree. Serving walks that tree, then tries the path with its
 * trailing slash toggled, and last falls back to the global chain with a 404. Lookups take no lock
 * and hand out pointers into the tree, so all routes and global handlers must be registered before
 * requests are served.
 */
#include "tools/http/router.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "tools/core/path.hpp"

namespace tools::http {

namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

// Prints the reason and the pattern, then aborts, so callers need no error path after it. The
// views need not end in a null byte, hence the explicit lengths.
[[noreturn]] void RouteTableFault(std::string_view what, std::string_view pattern) {
  std::fprintf(stderr, "router: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(pattern.size()), pattern.data());
  std::abort();
}

// Joins a group prefix and a relative pattern; a trailing slash of the relative part is kept.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  // Returning early also guarantees that `relative.back()` below has a character to look at.
  if (relative.empty())
    return std::string(base);
  std::string joined = tools::JoinPath({base, relative});
  if (joined.empty() || joined.front() != '/')
    joined.insert(joined.begin(), '/');
  if (relative.back() == '/' && joined.back() != '/')
    joined.push_back('/');
  return joined;
}

// Makes text fit for an HTML attribute or body. Each input character is handled once, so the "&"
// of an inserted entity is not escaped again: `a&b` becomes `a&amp;b`.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

struct Route {
  std::string pattern;
  // The complete chain, group handlers included, so that serving needs no look back at the group.
  HandlersChain handlers;
  PlacementCheck placement;
};

// One path segment level: fixed children, one named child, one catch-all.
struct Node {
  // The transparent comparator lets a string_view segment be looked up without building a string.
  // An empty key is valid: it stands for the end of a path with a trailing slash.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string catch_all_name;
  std::optional<Route> catch_all;
  std::optional<Route> route;
};

// The routes of one method. Insert and Match split paths alike: "/a/b" gives "a" and "b", "/a/"
// gives "a" and "", and "/" gives just "", so "/a" and "/a/" are different routes.
struct Router::Tree {
  Node root;

  void Insert(std::string pattern, HandlersChain handlers, PlacementCheck placement) {
    if (pattern.empty() || pattern.front() != '/')
      RouteTableFault("pattern must begin with '/'", pattern);
    Node* node = &root;
    // A view into `pattern`, which therefore must not be moved from until the walk is over.
    std::string_view rest = std::string_view(pattern).substr(1);
    while (true) {
      std::size_t slash = rest.find('/');
      std::string_view segment = rest.substr(0, slash);
      if (!segment.empty() && segment.front() == '*') {
        if (slash != std::string_view::npos || segment.size() == 1)
          RouteTableFault("catch-all must be a named last segment", pattern);
        if (node->catch_all)
          RouteTableFault("duplicate route", pattern);
        node->catch_all_name = std::string(segment.substr(1));
        node->catch_all = Route{pattern, std::move(handlers), std::move(placement)};
        return;
      }
      Node* next;
      if (!segment.empty() && segment.front() == ':') {
        std::string name(segment.substr(1));
        if (name.empty())
          RouteTableFault("named segment without a name", pattern);
        // A level has a single named child, so "/users/:id" and "/users/:name/posts" cannot both
        // be registered; with the same name they share the node.
        if (node->param && node->param_name != name)
          RouteTableFault("conflicting segment names", pattern);
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->param_name = std::move(name);
        }
        next = node->param.get();
      } else {
        auto it = node->fixed.find(segment);
        if (it == node->fixed.end())
          it = node->fixed.emplace(std::string(segment), std::make_unique<Node>()).first;
        next = it->second.get();
      }
      node = next;
      if (slash == std::string_view::npos)
        break;
      rest = rest.substr(slash + 1);
    }
    if (node->route)
      RouteTableFault("duplicate route", pattern);
    node->route = Route{std::move(pattern), std::move(handlers), std::move(placement)};
  }

  // Fixed segments first, then the named one, then the catch-all.
  static const Route* Match(const Node& node, std::string_view rest, Params& params) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    std::string_view remaining =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Tells "/a" from "/a/": `remaining` is empty for both after "a", but only the second still
    // has an empty segment to match.
    bool last = slash == std::string_view::npos;

    auto descend = [&](const Node& child) -> const Route* {
      if (last)
        return child.route ? &*child.route : nullptr;
      return Match(child, remaining, params);
    };

    // A fixed child that leads nowhere is no final answer. With "/a/b" and "/:x/c" registered,
    // "/a/c" enters "a", finds no "c" there, and comes back to match ":x".
    if (auto it = node.fixed.find(segment); it != node.fixed.end()) {
      if (const Route* r = descend(*it->second))
        return r;
    }
    // An empty segment never fills a named one, so "/users/" does not match "/users/:id".
    if (node.param && !segment.empty()) {
      params.push_back(Param{node.param_name, std::string(segment)});
      if (const Route* r = descend(*node.param))
        return r;
      // Drops the capture of the failed branch; otherwise the catch-all below would report a
      // parameter that is not in its pattern.
      params.pop_back();
    }
    if (node.catch_all) {
      params.push_back(Param{node.catch_all_name, "/" + std::string(rest)});
      return &*node.catch_all;
    }
    return nullptr;
  }

  // Returns null when nothing matches. A returned route belongs to the tree; `params` receives its
  // captures in path order.
  const Route* Find(std::string_view path, Params& params) const {
    if (path.empty() || path.front() != '/')
      return nullptr;
    return Match(root, path.substr(1), params);
  }
};

// The sub-group gets a copy of the current handlers, so a later Use on this group does not reach
// it.
RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain handlers) const {
  HandlersChain combined = handlers_;
  for (auto& h : handlers)
    combined.push_back(std::move(h));
  return RouterGroup(router_, JoinPaths(base_path_, relative), std::move(combined));
}

void RouterGroup::Use(HandlerFunc handler) {
  handlers_.push_back(std::move(handler));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative, HandlersChain handlers,
                         PlacementCheck placement) {
  // The chain is fixed at registration: handlers added with Use afterwards apply only to routes
  // registered later.
  HandlersChain combined = handlers_;
  for (auto& h : handlers)
    combined.push_back(std::move(h));
  router_->AddRoute(method, JoinPaths(base_path_, relative), std::move(combined),
                    std::move(placement));
}

// The router is its own root group, and `router_` points back to itself. The base only stores the
// pointer, so passing `this` this early is fine.
Router::Router() : RouterGroup(this, "/", {}) {}
// Defined here because destroying `trees_` needs the complete Tree type.
Router::~Router() = default;

void Router::AddRoute(std::string_view method, std::string pattern, HandlersChain handlers,
                      PlacementCheck placement) {
  auto it = trees_.find(method);
  if (it == trees_.end())
    it = trees_.emplace(std::string(method), std::make_unique<Tree>()).first;
  // Copies the pattern before the next line moves it away.
  routes_.push_back({std::string(method), pattern});
  it->second->Insert(std::move(pattern), std::move(handlers), std::move(placement));
}

// Repeats the lookup of ServeHTTP without running handlers. Redirects, unmatched paths and routes
// without a placement check all yield kWorker.
Placement Router::PlaceOf(const Request& request) const {
  auto tree = trees_.find(request.Method());
  if (tree == trees_.end())
    return Placement::kWorker;
  Params params;
  const Route* route = tree->second->Find(request.Path(), params);
  return route != nullptr && route->placement ? route->placement(request) : Placement::kWorker;
}

void Router::ServeHTTP(Request& request, ResponseWriter& writer) {
  Exchange ex(request, writer);
  const std::string& path = request.Path();
  auto tree = trees_.find(request.Method());
  if (tree != trees_.end()) {
    Params params;
    if (const Route* route = tree->second->Find(path, params)) {
      ex.Reset(&route->handlers, std::move(params), &route->pattern);
      ex.Next();
      return;
    }
    // "/" is left out because toggling its slash would leave an empty path.
    if (request.Method() != "CONNECT" && path != "/") {
      // A path that matches only with or without a trailing slash is redirected to the
      // registered form.
      std::string other_raw(request.RawPath());
      if (!other_raw.empty() && other_raw.back() == '/')
        other_raw.pop_back();
      else
        other_raw.push_back('/');
      // Only the lookup uses the decoded path; Location keeps the escapes the client sent.
      auto other = PercentDecode(other_raw, false);
      Params ignored;
      if (other && tree->second->Find(*other, ignored) != nullptr) {
        // 307 makes the client repeat the same method and body, while after a 301 it may switch to
        // GET.
        int code = request.Method() == "GET" ? 301 : 307;
        std::string location = other_raw;
        // The query survives the redirect: "/a/?x=1" leads to "/a?x=1" when "/a" is registered.
        if (!request.RawQuery().empty()) {
          location += '?';
          location += request.RawQuery();
        }
        writer.Header().Set("Location", location);
        if (request.Method() == "GET" || request.Method() == "HEAD")
          writer.Header().Set("Content-Type", "text/html; charset=utf-8");
        // Headers are set before this point and before the body, because the first body byte sends
        // them.
        writer.WriteHeader(code);
        if (request.Method() == "GET") {
          std::string body = "<a href=\"" + HtmlEscape(location) + "\">" +
                             (code == 301 ? "Moved Permanently" : "Temporary Redirect") +
                             "</a>.\n\n";
          (void)writer.Write(body);
        }
        return;
      }
    }
  }
  // Unknown paths still run the global chain so that they are traced, measured and logged.
  writer.WriteHeader(404);
  // The 404 is only remembered so far, so a global handler can still change the status or write
  // its own answer. The null pattern marks that no route matched.
  ex.Reset(&handlers_, {}, nullptr);
  ex.Next();
  // The default text goes out only if the chain wrote nothing and left the status at 404.
  if (!ex.writer().Written() && ex.writer().StatusCode() == 404) {
    ex.writer().Header().Set("Content-Type", "text/plain");
    auto written = ex.writer().Write(kNotFoundBody);
    if (!written)
      ex.AddError(written.error());
  }
}

}  // namespace tools::http
