/*
 * Runs requests through a server to check how a path is matched, which handlers run and in what
 * order, and how redirects and unknown paths are answered. The fixture's handlers leave traces for
 * this: Echo reports the matched pattern and parameters, global_calls_ counts runs of the global
 * chain, and order_ records group and route handlers. Two further tests need no server: one asks
 * the route table where a request would run, the other registers the same route twice.
 */
#include "tools/http/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/http/test_client.hpp"
#include "tests/http/test_server.hpp"

namespace {

using tools::http::Exchange;
using tools::http::Router;

// Answers with the matched pattern and the parameters.
void Echo(Exchange& ex) {
  std::string out = ex.FullPath();
  for (const auto& p : ex.params())
    out += "|" + p.name + "=" + p.value;
  ex.String(200, out);
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Use([this](Exchange& ex) {
      ++global_calls_;
      ex.Next();
    });
    auto api = router_.Group("/api");
    api.GET("/items/:id", {Echo});
    api.GET("/items/:id/parts", {Echo});
    // Overlaps with /items/:id, which was registered first, so the fixed text has to win whatever
    // the order of registration.
    api.GET("/items/fixed", {Echo});
    api.POST("/things", {Echo});
    auto files = api.Group("/v1", {[this](Exchange& ex) {
                             order_.push_back("group");
                             ex.Next();
                           }});
    files.GET("/files/*path", {[this](Exchange& ex) {
                order_.push_back("route");
                Echo(ex);
              }});
    // Same path shape as the GET route but with another parameter name, which is allowed because
    // the method differs.
    files.DELETE("/files/*rel", {Echo});
    // The second handler is there to be skipped: its 500 must not reach the client once the first
    // has called Abort.
    router_.GET("/stop", {[](Exchange& ex) {
                            ex.String(202, "first");
                            ex.Abort();
                          },
                          [](Exchange& ex) { ex.String(500, "second"); }});
    server_ = std::make_unique<test_http::RunningServer>(
        [this](tools::http::Request& r, tools::http::ResponseWriter& w) {
          router_.ServeHTTP(r, w);
        });
    ASSERT_TRUE(server_->listen_status().ok());
  }

  Router router_;
  std::atomic<int> global_calls_{0};
  std::vector<std::string> order_;
  std::unique_ptr<test_http::RunningServer> server_;
};

TEST_F(RouterTest, MatchesFixedNamedAndCatchAllSegmentsWithUnescapedValues) {
  // A catch-all value keeps its leading slash, so an empty rest gives / and a doubled slash stays
  // doubled. Escapes are decoded in the values, so %2B arrives as a plus sign.
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"GET", "/api/items/x%20y", "/api/items/:id|id=x y"},
      {"GET", "/api/items/fixed", "/api/items/fixed"},
      {"GET", "/api/items/7/parts", "/api/items/:id/parts|id=7"},
      {"GET", "/api/v1/files/a/b%2Bc.txt", "/api/v1/files/*path|path=/a/b+c.txt"},
      {"GET", "/api/v1/files/", "/api/v1/files/*path|path=/"},
      {"DELETE", "/api/v1/files//bucket1/a.txt", "/api/v1/files/*rel|rel=//bucket1/a.txt"},
  };
  for (const auto& c : cases) {
    auto r = test_http::Do({.method = c.method, .url = server_->url() + c.path});
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

// The slash is added or removed, whichever leads to a route, and the query is kept. The POST gets
// 307, which tells the client to repeat the same method and body.
TEST_F(RouterTest, RedirectsTrailingSlashWith301ForGetAnd307Otherwise) {
  auto r = test_http::Get(server_->url() + "/api/v1/files?zip=true");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.Get("Location"), "/api/v1/files/?zip=true");
  r = test_http::Get(server_->url() + "/api/items/7/");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.Get("Location"), "/api/items/7");
  r = test_http::Do({.method = "POST", .url = server_->url() + "/api/things/", .body = "x"});
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers.Get("Location"), "/api/things");
  EXPECT_EQ(global_calls_.load(), 0) << "redirects skip the chain";
}

TEST_F(RouterTest, UnknownPathsAndWrongMethodsRunTheGlobalChainAndAnswer404) {
  // A path known under another method is treated like an unknown one: 404, not 405.
  for (auto [method, path] : {std::pair{"GET", "/nothing"}, std::pair{"PUT", "/api/items/7"},
                              std::pair{"GET", "/api/things"}}) {
    auto r = test_http::Do({.method = method, .url = server_->url() + path});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain");
  }
  EXPECT_EQ(global_calls_.load(), 3);
}

TEST_F(RouterTest, RunsGlobalThenGroupThenRouteHandlersAndStopsOnAbort) {
  auto r = test_http::Get(server_->url() + "/api/v1/files/x");
  EXPECT_EQ(r.status, 200);
  // Checked before the next request, which raises the count to 2.
  EXPECT_EQ(global_calls_.load(), 1);
  EXPECT_EQ(order_, (std::vector<std::string>{"group", "route"}));
  r = test_http::Get(server_->url() + "/stop");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "first");
}

TEST(RouterTableTest, PlacementIsWhereTheRoutesCheckSaysSo) {
  using tools::http::Placement;
  Router router;
  auto api = router.Group("/api");
  api.GET("/ping", {Echo}, tools::http::AlwaysInline);
  api.GET("/meta/*path", {Echo}, tools::http::AlwaysOnLoopFiber);
  // The check sees the request itself, so one route can go to two places: inline without a query,
  // to a worker with ?zip=true.
  api.GET("/files/*path", {Echo}, [](const tools::http::Request& r) {
    return r.RawQuery().empty() ? Placement::kInline : Placement::kWorker;
  });
  api.GET("/items/:id", {Echo});
  api.POST("/ping", {Echo});
  // Where no check applies the answer is kWorker, even for /api/ping/, which differs from an
  // inline route by just a slash.
  struct Case {
    std::string method, target;
    Placement placement;
  } cases[] = {
      {"GET", "/api/ping", Placement::kInline},
      {"GET", "/api/ping?x=1", Placement::kInline},
      {"GET", "/api/meta/a/b", Placement::kLoopFiber},
      {"GET", "/api/files/a/b", Placement::kInline},
      {"GET", "/api/files/a/b?zip=true", Placement::kWorker},  // the route's check decides
      {"POST", "/api/ping", Placement::kWorker},               // the same path under another method
      {"GET", "/api/items/7", Placement::kWorker},             // registered without a check
      {"GET", "/api/ping/", Placement::kWorker},               // only the redirect matches
      {"GET", "/api/unknown", Placement::kWorker},             // unmatched
      {"DELETE", "/api/ping", Placement::kWorker},             // no route of that method at all
  };
  for (const auto& c : cases) {
    auto request = tools::http::Request::Make(c.method, c.target, {});
    ASSERT_TRUE(request.ok()) << c.target;
    EXPECT_EQ(router.PlaceOf(*request), c.placement) << c.method << " " << c.target;
  }
}

// The two patterns differ only in the parameter's name, which doesn't make them distinct routes.
// EXPECT_DEATH runs the block in a child process and looks for the text in its error output.
TEST(RouterTableTest, DuplicateRouteStopsTheProgram) {
  EXPECT_DEATH(
      {
        Router router;
        router.GET("/a/*x", {Echo});
        router.GET("/a/*y", {Echo});
      },
      "duplicate route");
}

}  // namespace
