// The binary joins the platform: it registers with a stand-in discovery service, writes its
// instance number into every later record, keeps beating, deregisters as the third stop step,
// and guards the user upload route (with `storage.debug`) with the manager's access rights.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/e2e/service_instance.hpp"
#include "tests/http/test_client.hpp"
#include "tests/remote/fake_service.hpp"
#include "tools/types/authentication_info.hpp"

namespace file_storage::testing {
namespace {

using test_remote::Answer;
using test_remote::FakeService;
using test_remote::Received;

constexpr std::string_view kRegister = "/api/module/v1/discovery";
constexpr std::string_view kHeartbeat = "/api/module/v1/discovery/file-storage";

std::vector<std::string> Lines(const std::string& text, std::string_view containing) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(containing) != std::string::npos)
      found.push_back(line);
  }
  return found;
}

// Polls the instance's standard output for a record holding `text`.
bool WaitForRecord(const ServiceInstance& svc, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Lines(svc.Output(), text).empty())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    discovery_.SetResponder([this](const Received& r) {
      if (r.method == "POST")
        return Answer{200, R"({"uuid":42})"};
      if (r.path == "/api/v1/discovery/manager")
        return Answer{200, R"({"name":"manager","back_url":")" + manager_.url() + "\"}"};
      return Answer{200, R"({"name":"file-storage"})"};
    });
    manager_.SetResponder([](const Received&) {
      return Answer{200, R"({"user_access_info":{"user_id":5}})"};
    });
  }
  std::map<std::string, std::string> Settings(bool debug) const {
    return {{"QUORVANTIX_STORAGE_DISCOVERY_URL", discovery_.url()},
            {"QUORVANTIX_STORAGE_DISCOVERY_HEARTBEAT_INTERVAL_SECONDS", "1"},
            {"QUORVANTIX_STORAGE_STORAGE_DEBUG", debug ? "true" : "false"}};
  }

  FakeService discovery_;
  FakeService manager_;
};

TEST_F(PlatformTest, RegistersBeatsCarriesItsNumberAndDeregistersThird) {
  FS_REQUIRE_POSTGRES();
  ServiceInstance svc(Settings(false));
  ASSERT_TRUE(svc.ready()) << svc.Output();
  ASSERT_TRUE(discovery_.WaitFor("POST", kRegister, 1));
  ASSERT_TRUE(WaitForRecord(svc, "message=\"service registry success\"")) << svc.Output();
  const auto posts = discovery_.Requests("POST", kRegister);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body.rfind(R"({"front_url":"","back_url":"http://127.0.0.1:6007",)"
                                R"("version":"1.20.2","name":"file-storage",)",
                                0),
            0u)
      << posts[0].body;

  // Records before the registration carry 0, every record made after it the registered number.
  // Threads write their records in the order they hand them over, not in the order they took
  // the fields: a start-up record taken just before the switch may still land after the success
  // record. So the records checked are the request's, made once the success record was out, and
  // all that follow it.
  ASSERT_EQ(test_http::Get(svc.url() + "/api/v1/storage-meta/none").status, 404);
  ASSERT_TRUE(WaitForRecord(svc, "Path=/api/v1/storage-meta/none")) << svc.Output();
  const std::string out = svc.Output();
  const std::size_t registered = out.find("message=\"service registry success\"");
  EXPECT_NE(out.substr(0, registered).find("instanceID=0 "), std::string::npos);
  const std::size_t request = out.rfind('\n', out.find("Path=/api/v1/storage-meta/none")) + 1;
  std::istringstream after(out.substr(request));
  int records_after = 0;
  for (std::string line; std::getline(after, line); ++records_after)
    EXPECT_NE(line.find(" instanceID=42 "), std::string::npos) << line;
  EXPECT_GT(records_after, 0);

  // Beats every second; answered 200 they are not logged.
  ASSERT_TRUE(discovery_.WaitFor("PUT", kHeartbeat, 2));
  EXPECT_TRUE(Lines(svc.Output(), "outgoing request | StatusCode=200 | Method=PUT").empty());

  const Outcome outcome = svc.Stop(SIGTERM);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(discovery_.Requests("DELETE", "/api/module/v1/discovery/42").size(), 1u);
  const std::string& log = outcome.out;
  const std::size_t http = log.find("for component: \\\"HTTPServer\\\" (order: 1)");
  const std::size_t amqp = log.find("for component: \\\"RabbitMQServer\\\" (order: 2)");
  const std::size_t registry = log.find("for component: \\\"serviceRegistry\\\" (order: 3)");
  ASSERT_NE(registry, std::string::npos) << log;
  EXPECT_LT(http, amqp);
  EXPECT_LT(amqp, registry);
  // The deregistration is an outgoing request of its own, logged with its answer.
  EXPECT_EQ(Lines(log, "outgoing request | StatusCode=200 | Method=DELETE | URL=" +
                           discovery_.url() + "/api/module/v1/discovery/42 | Duration=")
                .size(),
            1u);
}

TEST_F(PlatformTest, AForgottenRegistrationIsMadeAgain) {
  FS_REQUIRE_POSTGRES();
  discovery_.SetResponder([](const Received& r) {
    if (r.method == "POST")
      return Answer{200, R"({"uuid":42})"};
    if (r.method == "PUT")
      return Answer{404, "{}"};
    return Answer{200, "{}"};
  });
  ServiceInstance svc(Settings(false));
  ASSERT_TRUE(svc.ready()) << svc.Output();
  ASSERT_TRUE(discovery_.WaitFor("POST", kRegister, 2));
  // The heartbeat that was refused is logged with its status.
  ASSERT_TRUE(WaitForRecord(svc, "outgoing request | StatusCode=404 | Method=PUT")) << svc.Output();
  EXPECT_EQ(svc.Stop(SIGTERM).status, 0);
}

TEST_F(PlatformTest, TheUserUploadRouteExistsOnlyWithDebugAndAsksTheManager) {
  FS_REQUIRE_POSTGRES();
  const std::string caller =
      tools::types::AuthenticationInfo{.Id = 5, .Username = "u", .Shared = true}.ToBase64();
  auto upload = [&](const ServiceInstance& svc, const std::string& authentication) {
    return test_http::Do(
        {.method = "PUT",
         .url = svc.url() + "/api/v1/storage",
         .headers = {{"Authentication", authentication}},
         .form = {{.name = "file", .value = "hello", .file_name = "a.txt", .is_file = true}}});
  };
  {
    ServiceInstance off(Settings(false));
    ASSERT_TRUE(off.ready()) << off.Output();
    const auto r = upload(off, caller);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
  }
  ServiceInstance on(Settings(true));
  ASSERT_TRUE(on.ready()) << on.Output();
  const auto anonymous = upload(on, "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, R"({"code":0,"message":"Unauthorized"})");
  EXPECT_TRUE(manager_.Requests().empty());

  // A shared caller may write through this route.
  const auto stored = upload(on, caller);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(nlohmann::json::parse(stored.body)["is_temporary"], true);
  const auto checks = manager_.Requests("POST", "/api/module/v1/check-access/");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].body, R"({"userId":5})");
  EXPECT_EQ(checks[0].headers.Get("Authentication"), caller);
  EXPECT_EQ(checks[0].headers.Get("Module-Name"), "file-storage");
  // The request's trace travels to the manager and into the outgoing request's record.
  const std::string traceparent = checks[0].headers.Get("traceparent");
  ASSERT_EQ(traceparent.size(), 55u);
  const std::string outgoing =
      "outgoing request | StatusCode=200 | Method=POST | URL=" + manager_.url() + "/api/module/";
  ASSERT_TRUE(WaitForRecord(on, outgoing)) << on.Output();
  EXPECT_NE(Lines(on.Output(), outgoing)[0].find("traceId=" + traceparent.substr(3, 32)),
            std::string::npos);
}

}  // namespace
}  // namespace file_storage::testing
