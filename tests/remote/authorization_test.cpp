// The authorization middleware on a served router, asking a stand-in manager for access rights:
// the rules, the 30-second cache (on a clock the test moves), its bound, and the rejection.
#include "tools/http/middleware/authorization.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "src/config/config.hpp"
#include "src/di/remote_clients.hpp"
#include "tests/http/test_client.hpp"
#include "tests/http/test_server.hpp"
#include "tests/remote/captured_log.hpp"
#include "tests/remote/fake_service.hpp"
#include "tools/http/middleware/authentication.hpp"
#include "tools/http/router.hpp"

namespace {

using namespace tools::http::middleware;
using test_remote::Answer;
using test_remote::CapturedLog;
using test_remote::FakeService;
using test_remote::Received;
using tools::types::AuthenticationInfo;

constexpr std::string_view kCheckAccess = "/api/module/v1/check-access/";

class AuthorizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    discovery_.SetResponder([this](const Received&) {
      return Answer{200, R"({"name":"manager","back_url":")" + manager_.url() + "\"}"};
    });
    // Rights for whoever is asked about.
    manager_.SetResponder([](const Received& r) {
      // Echoing the number asked about makes each user's answer different, so rights mixed up
      // between users would show in the "passed" text.
      const auto user = nlohmann::json::parse(r.body).at("userId").get<std::uint64_t>();
      return Answer{200, R"({"user_access_info":{"user_id":)" + std::to_string(user) + "}}"};
    });
    // The address has to be in the settings before the clients are built from them.
    settings_.discovery.url = discovery_.url();
    discovery_client_ = file_storage::di::NewDiscoveryClient(*http_, settings_);
    auto manager =
        file_storage::di::NewManagerClient(*http_, discovery_client_.get(), settings_.discovery);
    ASSERT_TRUE(manager.ok());
    manager_client_ = std::move(*manager);
    authorization_ = std::make_unique<AuthorizationMiddleware>(
        manager_client_.get(),
        std::vector{WithAuthorizationLogger(log_.logger()),
                    WithClock([this] { return start_ + std::chrono::seconds(elapsed_.load()); }),
                    WithCacheCapacity(2)});

    auto authn = [this](tools::http::Exchange& ex) { authentication_.Handle(ex); };
    // Reached only if the rules let the caller through. The number in the body tells whose rights
    // were stored, and 0 means that none were.
    auto passed = [](tools::http::Exchange& ex) {
      const auto* rights = ex.GetAs<tools::types::UserAccessInfo>(tools::types::kUserAccessInfoKey);
      ex.String(200, "passed " + std::to_string(rights != nullptr ? rights->UserID : 0));
    };
    // A caller needs to satisfy one of the two rules: the first admits regular callers, the second
    // shared ones, here with writing methods too.
    const auto service_rules =
        authorization_->Authorization({AuthorizeUser, AuthorizeShared({NotReadOnly()})});
    // GET stands for reading and PUT for writing, the difference on which the read-only rule
    // turns.
    for (const char* method : {"GET", "PUT"}) {
      router_.Handle(method, "/service", {authn, service_rules, passed});
      router_.Handle(method, "/default", {authn, authorization_->Authorization(), passed});
      router_.Handle(method, "/read-only-shared",
                     {authn, authorization_->Authorization({AuthorizeShared()}), passed});
    }
    server_ = std::make_unique<test_http::RunningServer>(
        [this](tools::http::Request& request, tools::http::ResponseWriter& writer) {
          router_.ServeHTTP(request, writer);
        });
    ASSERT_TRUE(server_->listen_status().ok());
  }

  test_http::Response Call(const std::string& method, const std::string& path,
                           const std::string& authentication) {
    return test_http::Do({.method = method,
                          .url = server_->url() + path,
                          .headers = {{"Authentication", authentication}}});
  }
  // Builds the value of the Authentication header as a caller would send it, with the fields
  // packed into base64.
  static std::string Header(std::uint64_t id, bool shared) {
    return AuthenticationInfo{.Id = id, .Username = "u", .Shared = shared}.ToBase64();
  }
  // Grows by one for each question that the cache could not answer, and requests to other paths do
  // not count.
  std::size_t Checks() const { return manager_.Requests("POST", kCheckAccess).size(); }

  FakeService discovery_;
  FakeService manager_;
  CapturedLog log_;
  file_storage::config::Settings settings_;
  std::unique_ptr<tools::remote::HTTPClientService> http_ = tools::remote::NewHTTPClientService({});
  std::unique_ptr<tools::remote::DiscoveryClient> discovery_client_;
  std::unique_ptr<tools::remote::ManagerHTTPClient> manager_client_;
  const tools::Clock::time_point start_ = tools::Clock::now();
  // Atomic because the server's threads read the clock while the test thread moves it.
  std::atomic<int> elapsed_ = 0;  // seconds on the middleware's clock
  AuthenticationMiddleware authentication_;
  std::unique_ptr<AuthorizationMiddleware> authorization_;
  tools::http::Router router_;
  // Declared last and so destroyed first: the server is gone before the router, the middlewares
  // and the clients that its handler uses.
  std::unique_ptr<test_http::RunningServer> server_;
};

void ExpectRejected(const test_http::Response& r) {
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"code":0,"message":"Unauthorized"})");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(AuthorizationTest, RightsAreAskedOnceIn30SecondsPerUser) {
  const std::string user = Header(5, false);
  EXPECT_EQ(Call("PUT", "/service", user).body, "passed 5");
  EXPECT_EQ(Checks(), 1u);
  // The entry was made at second 0, so at 29 it is still good; at 30 it has ended.
  elapsed_ = 29;
  EXPECT_EQ(Call("PUT", "/service", user).body, "passed 5");
  EXPECT_EQ(Checks(), 1u);
  // Another user is asked about on his own.
  EXPECT_EQ(Call("GET", "/service", Header(6, false)).body, "passed 6");
  EXPECT_EQ(Checks(), 2u);
  // A hit does not extend the entry.
  elapsed_ = 30;
  // Had the hit at second 29 renewed the entry, it would have lasted until 59 and the count would
  // have stayed at 2.
  EXPECT_EQ(Call("PUT", "/service", user).body, "passed 5");
  EXPECT_EQ(Checks(), 3u);
  const Received asked = manager_.Requests().back();
  EXPECT_EQ(asked.body, R"({"userId":5})");
  // The manager receives the caller's own header unchanged, next to the user number in the body.
  EXPECT_EQ(asked.headers.Get("Authentication"), user);
}

TEST_F(AuthorizationTest, TheCacheKeepsABoundedNumberOfUsers) {
  for (std::uint64_t id : {1, 2, 3}) {
    EXPECT_EQ(Call("GET", "/service", Header(id, false)).status, 200);
    // Gives each entry its own end: users 1, 2 and 3 are stored at seconds 0, 1 and 2 and end at
    // 30, 31 and 32. With equal ends it would be unclear which one gives way.
    ++elapsed_;
  }
  EXPECT_EQ(Checks(), 3u);
  // Two fit: the entry closest to its end (user 1) gave way to user 3.
  EXPECT_EQ(Call("GET", "/service", Header(3, false)).status, 200);
  EXPECT_EQ(Call("GET", "/service", Header(2, false)).status, 200);
  EXPECT_EQ(Checks(), 3u);
  // The clock stands at 3, long before the end of user 1's entry, so this fourth question is due
  // to the capacity and not to age.
  EXPECT_EQ(Call("GET", "/service", Header(1, false)).status, 200);
  EXPECT_EQ(Checks(), 4u);
}

TEST_F(AuthorizationTest, CallersWithoutAUsableIdentityAreRejected) {
  for (const std::string& header :
       {std::string(), std::string("%%%not base64"),
        std::string("bm90IGpzb24="),   // "not json"
        std::string("eyJpZCI6NQ")}) {  // cut short inside a quantum: nothing usable
    SCOPED_TRACE(header);
    ExpectRejected(Call("PUT", "/service", header));
  }
  // The rejection comes before the manager is asked, so a bad header costs no request.
  EXPECT_EQ(Checks(), 0u);
}

TEST_F(AuthorizationTest, AManagerFailureIsLoggedAndRejected) {
  manager_.SetResponder([](const Received&) { return Answer{500, "{}"}; });
  ExpectRejected(Call("PUT", "/service", Header(5, false)));
  const auto errors = log_.With(
      "tools middleware AuthorizationMiddleware AuthorizationShared GetUserAccess failed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("logLevel=error"), std::string::npos);
  // Nothing was kept: the next request asks again.
  manager_.SetResponder([](const Received&) { return Answer{200, R"({"user_access_info":{}})"}; });
  EXPECT_EQ(Call("PUT", "/service", Header(5, false)).status, 200);
  // One question for the failed request and one for this one. An answer with empty rights still
  // lets the caller pass.
  EXPECT_EQ(Checks(), 2u);
}

TEST_F(AuthorizationTest, TheRulesDecideWhoPasses) {
  struct Case {
    std::string method;
    std::string path;
    bool shared;
    int status;
  };
  const std::vector<Case> cases = {
      // The service's rules: any caller the manager knows, with any method.
      {"PUT", "/service", true, 200},
      {"GET", "/service", true, 200},
      {"PUT", "/service", false, 200},
      // No rules given: regular callers only.
      {"GET", "/default", true, 401},
      {"PUT", "/default", false, 200},
      // Shared callers, read-only by default.
      {"GET", "/read-only-shared", true, 200},
      {"PUT", "/read-only-shared", true, 401},
      {"GET", "/read-only-shared", false, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.shared ? " shared" : " user"));
    // Shared and regular callers get different numbers, so neither is served from rights cached
    // for the other. The manager gives rights to both, which leaves the route's rules to decide
    // the status.
    const auto r = Call(c.method, c.path, Header(c.shared ? 8 : 9, c.shared));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401)
      ExpectRejected(r);
  }
}

}  // namespace
