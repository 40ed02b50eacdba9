// The discovery client, the registration with its heartbeat, and calls to a module by name,
// against a recording stand-in of the discovery service.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/config/config.hpp"
#include "src/di/remote_clients.hpp"
#include "tests/remote/captured_log.hpp"
#include "tests/remote/fake_service.hpp"
#include "tools/core/version.hpp"
#include "tools/errors/service_error.hpp"
#include "tools/remote/discovery_client.hpp"
#include "tools/remote/discovery_service.hpp"
#include "tools/remote/discovery_wrapper.hpp"

namespace {

using namespace tools::remote;
using test_remote::Answer;
using test_remote::CapturedLog;
using test_remote::FakeService;
using test_remote::Received;

constexpr std::string_view kRegister = "/api/module/v1/discovery";
constexpr std::string_view kHeartbeat = "/api/module/v1/discovery/file-storage";
constexpr std::string_view kSelfLookup = "/api/v1/discovery/file-storage";
constexpr std::string_view kManagerLookup = "/api/v1/discovery/manager";

// A stand-in discovery service that registers everything with number 7 and knows every module.
Answer Registering(const Received& r) {
  // Only a POST is answered with a number. Other methods get the module record with status 200,
  // which satisfies the health check, the heartbeat and the deregistration alike.
  if (r.method == "POST")
    return {200, R"({"uuid":7})"};
  return {200, R"({"id":1,"name":"file-storage","back_url":"http://127.0.0.1:1"})"};
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before a client is built, because the registration body expected below carries this
    // version.
    tools::SetVersion("1.20.2");
    settings_.discovery.url = discovery_.url();
  }
  // The service's own client, logging to `log_`.
  std::unique_ptr<DiscoveryClient> ServiceClient() {
    // Reads the settings at the time of the call, so a test that wants another address has to
    // change it first.
    return NewClient(*http_, {ClientWithLogger(log_.logger())},
                     {.FrontURL = settings_.module.front_url,
                      .BackURL = settings_.module.back_url,
                      .Name = "file-storage",
                      .DisplayName = "File-storage",
                      .Type = "core",
                      .DiscoveryAddress = settings_.discovery.url,
                      .Version = "1.20.2"});
  }

  FakeService discovery_;
  file_storage::config::Settings settings_;
  CapturedLog log_;
  std::unique_ptr<HTTPClientService> http_ = NewHTTPClientService({});
};

TEST_F(DiscoveryTest, TheDefaultRegistrationBodyKeepsItsMembersInOrderAndHasNoRoleModel) {
  discovery_.SetResponder(Registering);
  // The service's wiring, with the defaults of the settings.
  auto client = file_storage::di::NewDiscoveryClient(*http_, settings_);
  const RegisterResult result =
      client->Register(tools::Context::Background(), settings_.discovery.url, std::nullopt);
  EXPECT_TRUE(result.registered);
  EXPECT_EQ(result.id, 7u);
  const auto posts = discovery_.Requests("POST", kRegister);
  ASSERT_EQ(posts.size(), 1u);
  // Compared as raw text, because parsing the JSON would lose the order of the members. The
  // missing role model would show as an extra member here.
  EXPECT_EQ(posts[0].body,
            R"({"front_url":"","back_url":"http://127.0.0.1:6007","version":"1.20.2",)"
            R"("name":"file-storage","display_name":"File-storage","type":"core"})");
  EXPECT_EQ(posts[0].headers.Get("Content-Type"), "application/json");
}

TEST_F(DiscoveryTest, ABasePathIsReplacedAndABaseQueryKept) {
  discovery_.SetResponder(Registering);
  // The base has a path, a trailing slash and a query. Of these only "zone=a" may appear in the
  // requests below.
  settings_.discovery.url = discovery_.url() + "/some/prefix/?zone=a";
  auto client = ServiceClient();
  const auto ctx = tools::Context::Background();
  EXPECT_TRUE(client->Register(ctx, settings_.discovery.url, std::nullopt).registered);
  EXPECT_TRUE(client->Heartbeat(ctx).ok());
  // The number ends the DELETE path, while the heartbeat's path ends with the module's name.
  EXPECT_TRUE(client->Deregister(ctx, settings_.discovery.url, 7));
  const auto requests = discovery_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path + "?" + requests[0].query,
            "POST /api/module/v1/discovery?zone=a");
  EXPECT_EQ(requests[1].method + " " + requests[1].path + "?" + requests[1].query,
            "PUT /api/module/v1/discovery/file-storage?zone=a");
  EXPECT_EQ(requests[2].method + " " + requests[2].path + "?" + requests[2].query,
            "DELETE /api/module/v1/discovery/7?zone=a");
}

TEST_F(DiscoveryTest, ClientOperationsReportStatusesAsTheirOwnErrors) {
  auto client = ServiceClient();
  const auto ctx = tools::Context::Background();
  // One row for each status, with what the heartbeat, the health check and the deregistration make
  // of it. 400 and 404 mean "not registered" to the heartbeat, and 500 a plain failure.
  struct Case {
    int status;
    bool heartbeat_ok;
    std::string_view heartbeat_error;
    bool healthy;
    bool deregister_warns;
  };
  for (const Case& c : std::vector<Case>{{200, true, "", true, false},
                                         {400, false, kServiceNotRegistered, false, true},
                                         {404, false, kServiceNotRegistered, false, true},
                                         {500, false, kHeartbeatFailed, false, true}}) {
    // The status is copied into the responder, which stays in place after this row; the last one,
    // answering 500, also serves the lookup after the loop.
    discovery_.SetResponder([status = c.status](const Received&) { return Answer{status, "{}"}; });
    // The log keeps growing from row to row, so each row compares with the count it started from.
    const std::size_t warnings = log_.With("Goodbye - unexpected response status").size();
    tools::Status beat = client->Heartbeat(ctx);
    EXPECT_EQ(beat.ok(), c.heartbeat_ok) << c.status;
    if (!beat.ok()) {
      // Wrapping the error first shows that the check finds the cause under added text, where
      // comparing whole texts would fail.
      EXPECT_TRUE(IsDiscoveryError(tools::Wrap(beat.error(), "outer"), c.heartbeat_error));
      EXPECT_EQ(beat.error().Text(), c.heartbeat_error);
    }
    EXPECT_EQ(client->HealthCheckMe(ctx), c.healthy) << c.status;
    // An answer of any status is an answer.
    EXPECT_TRUE(client->Deregister(ctx, settings_.discovery.url, 3));
    // A warning is due for each status but 200, although Deregister returns true in all four rows.
    EXPECT_EQ(log_.With("Goodbye - unexpected response status").size(),
              warnings + (c.deregister_warns ? 1 : 0));
  }
  // One row answers 404, and in it only the deregistration writes this text; the heartbeat and the
  // health check do not.
  EXPECT_EQ(log_.With("unexpected response status: 404 Not Found").size(), 1u);

  auto missing = client->Discovery(ctx, "manager");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "tools discovery_client Discovery failed: unexpected response status: 500 Internal "
            "Server Error");
  // An unchanged count shows that the empty name is refused before any request is sent.
  const std::size_t before = discovery_.Requests().size();
  auto empty = client->Discovery(ctx, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(IsDiscoveryError(empty.error(), kEmptyServiceName));
  EXPECT_EQ(discovery_.Requests().size(), before);
}

TEST_F(DiscoveryTest, ListingsMetricsAndLookupsDecodeTheirAnswers) {
  // Three shapes of answer, chosen by path: plain text for the metrics, rows with a total for the
  // listing and a single record for a lookup.
  discovery_.SetResponder([](const Received& r) {
    if (r.path == "/metrics")
      return Answer{200, "up 1\n"};
    if (r.path == "/api/v1/discovery")
      return Answer{200,
                    R"({"rows":[{"id":4,"name":"manager","back_url":"http://m",)"
                    R"("create_date":"2024-05-01T10:20:30Z","role_model":{"name":)"
                    R"([{"region":"en","value":"Manager"}],"module_access":true}}],"total":1})"};
    return Answer{200, R"({"id":4,"name":"manager","back_url":"http://m","status":true})"};
  });
  auto client = ServiceClient();
  const auto ctx = tools::Context::Background();
  auto list = client->DiscoveryList(ctx, {.Offset = 0,
                                          .Limit = 5,
                                          .OrderBy = "name",
                                          .OrderDirection = "",
                                          .Type = {"core", "app"},
                                          .HasFrontUrl = true});
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->Rows.size(), 1u);
  EXPECT_EQ(list->Total, 1);
  EXPECT_EQ(list->Rows[0].BackURL, "http://m");
  EXPECT_TRUE(list->Rows[0].RoleModel.ModuleAccess);
  // 2024-05-01T00:00:00Z is second 1714521600; adding 10 h 20 min 30 s, which is 37230 seconds,
  // gives 1714558830.
  EXPECT_EQ(list->Rows[0].CreateDate.Seconds().time_since_epoch().count(), 1714558830);
  // The zero offset and the empty direction are left out, each type gets its own "type" pair, and
  // the keys come in alphabetical order.
  EXPECT_EQ(discovery_.Requests().back().query,
            "has_front_url=true&limit=5&order_by=name&type=core&type=app");

  auto module = client->Discovery(ctx, "manager");
  ASSERT_TRUE(module.ok());
  EXPECT_EQ(module->ID, 4u);
  EXPECT_TRUE(module->Status);
  EXPECT_EQ(discovery_.Requests().back().path, kManagerLookup);

  auto metrics = client->GetGeneralMetrics(ctx);
  ASSERT_TRUE(metrics.ok());
  EXPECT_EQ(*metrics, "up 1\n");
}

TEST_F(DiscoveryTest, AnAnswerOtherThan200IsNoRegistrationAndIsTriedAgain) {
  std::atomic<int> posts = 0;
  discovery_.SetResponder([&](const Received& r) {
    if (r.method == "POST")
      return ++posts == 1 ? Answer{201, R"({"uuid":5})"} : Answer{200, R"({"uuid":9})"};
    return Registering(r);
  });
  auto client = ServiceClient();
  // With an hour between beats, no heartbeat joins in during the test and the request counts below
  // stay exact.
  DiscoveryService service(*client, std::chrono::hours(1), log_.logger());
  auto id = service.Register(tools::Context::Background(), {discovery_.url(), std::nullopt});
  ASSERT_TRUE(id.ok()) << id.error().Text();
  // 9 comes from the second answer. The first one carried a number too, 5, but its status 201 made
  // it void.
  EXPECT_EQ(*id, 9u);
  EXPECT_EQ(discovery_.Requests("POST", kRegister).size(), 2u);
  // The health check comes only after a registration was accepted.
  EXPECT_EQ(discovery_.Requests("GET", kSelfLookup).size(), 1u);
}

TEST_F(DiscoveryTest, AnUnhealthyRegistrationRegistersAgain) {
  std::atomic<int> checks = 0;
  discovery_.SetResponder([&](const Received& r) {
    // The first health check gets 404 and the next 200, so the requests run POST, GET, POST, GET:
    // two of each. Registering again is the reaction to a failed check, not just checking again.
    if (r.method == "GET")
      return ++checks == 1 ? Answer{404, "{}"} : Registering(r);
    return Registering(r);
  });
  auto client = ServiceClient();
  DiscoveryService service(*client, std::chrono::hours(1), log_.logger());
  auto id = service.Register(tools::Context::Background(), {discovery_.url(), std::nullopt});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(discovery_.Requests("POST", kRegister).size(), 2u);
  EXPECT_EQ(discovery_.Requests("GET", kSelfLookup).size(), 2u);
}

TEST_F(DiscoveryTest, RegistrationEndsWithItsContext) {
  // Nothing is expected to listen on this port, so each attempt fails for lack of a connection and
  // Register would go on retrying.
  settings_.discovery.url = "http://127.0.0.1:1";
  auto client = ServiceClient();
  DiscoveryService service(*client, std::chrono::hours(1), log_.logger());
  auto [ctx, cancel] = tools::WithCancel(tools::Context::Background());
  // Register blocks this thread, so the cancellation has to come from another one, which holds its
  // own copy of cancel.
  std::thread stopper([&, cancel = cancel] {
    // Cancelled once the first attempt failed.
    for (int i = 0; i < 3000 && log_.With("Register Post failed").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Also reached after 3000 waits of 10 ms, about 30 seconds, without the record, so that
    // Register gets cancelled in either case.
    cancel();
  });
  auto id = service.Register(ctx, {settings_.discovery.url, std::nullopt});
  // Has to come before the first ASSERT: leaving the test with a thread still joinable would end
  // the whole program.
  stopper.join();
  ASSERT_FALSE(id.ok());
  // rfind with position 0 finds the text only at the very start. What follows it is not compared.
  EXPECT_EQ(id.error().Text().rfind("discovery_service service register BackoffRetry failed: ", 0),
            0u)
      << id.error().Text();
  EXPECT_EQ(log_.With("discovery_service service register BackoffRetry failed").size(), 1u);
}

TEST_F(DiscoveryTest, AHeartbeatAnswered404RegistersAgainAnd500OnlyWarns) {
  std::atomic<int> beats = 0;
  discovery_.SetResponder([&](const Received& r) {
    if (r.method == "PUT") {
      // One number is taken per beat and used for the whole choice: beat 1 gets 404, beat 2 gets
      // 500 and later ones 200.
      const int n = ++beats;
      return Answer{n == 1 ? 404 : n == 2 ? 500 : 200, "{}"};
    }
    return Registering(r);
  });
  auto client = ServiceClient();
  DiscoveryService service(*client, std::chrono::milliseconds(20), log_.logger());
  auto [ctx, cancel] = tools::WithCancel(tools::Context::Background());
  ASSERT_TRUE(service.Register(ctx, {discovery_.url(), std::nullopt}).ok());
  // The beats run in the background every 20 ms, so the test waits for the third before it looks
  // at the order.
  ASSERT_TRUE(discovery_.WaitFor("PUT", kHeartbeat, 3));
  // The first beat's 404 registered again before the second beat; the 500 did not.
  const auto requests = discovery_.Requests();
  // GET requests are left out, as the health check after each registration would only clutter the
  // order.
  std::vector<std::string> order;
  for (const Received& r : requests) {
    if (r.method != "GET")
      order.push_back(r.method);
  }
  ASSERT_GE(order.size(), 5u);
  // POST is the registration, the first PUT gets 404 and leads to the second POST, and the PUT
  // answered 500 is followed directly by another PUT. Only five are compared because more beats
  // may have arrived by now.
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"POST", "PUT", "POST", "PUT", "PUT"}));
  // Belongs to the beat answered 500. The 404 leaves no record with this text.
  EXPECT_EQ(log_.With("discovery_client client Register heartbeat failed: heartbeat failed").size(),
            1u);

  // Deregistration stops the beats.
  EXPECT_TRUE(service.Deregister(tools::Context::Background(), discovery_.url(), 7));
  // Counted after Deregister has returned, so beats sent before that do not matter to the check
  // below.
  const std::size_t beats_at_stop = discovery_.Requests("PUT", kHeartbeat).size();
  ASSERT_EQ(discovery_.Requests("DELETE", "/api/module/v1/discovery/7").size(), 1u);
  // Ten periods without a beat.
  EXPECT_FALSE(
      discovery_.WaitFor("PUT", kHeartbeat, beats_at_stop + 1, std::chrono::milliseconds(200)));
  cancel();
}

TEST_F(DiscoveryTest, ADeregistrationWithoutAnswerIsLogged) {
  settings_.discovery.url = "http://127.0.0.1:1";
  auto client = ServiceClient();
  DiscoveryService service(*client, std::chrono::hours(1), log_.logger());
  EXPECT_FALSE(service.Deregister(tools::Context::Background(), settings_.discovery.url, 7));
  // The failure is logged twice, once by the client for the request and once by the service for
  // the whole deregistration.
  EXPECT_EQ(log_.With("tools discovery_client client Deregister Delete failed: ").size(), 1u);
  EXPECT_EQ(log_.With("discovery_service service Deregister Deregister failed").size(), 1u);
}

class WrapperTest : public DiscoveryTest {
 protected:
  // The discovery stand-in tells `back_url` for the manager; lookups are counted.
  void ServeManagerAt(std::string back_url, std::chrono::milliseconds delay = {}) {
    // Address and delay are copied, since the responder goes on answering after this function has
    // returned.
    discovery_.SetResponder([back_url, delay](const Received&) {
      return Answer{.status = 200,
                    .body = R"({"name":"manager","back_url":")" + back_url + "\"}",
                    .delay = delay};
    });
  }
  std::size_t Lookups() const { return discovery_.Requests("GET", kManagerLookup).size(); }
};

TEST_F(WrapperTest, CallsThatCannotBeSentAreTriedThreeTimesWithAFreshAddressEachTime) {
  ServeManagerAt("http://manager.test");
  auto client = ServiceClient();
  DiscoveryWrapper wrapper(*client, "manager", {DiscoveryWithLogger(log_.logger())});
  std::vector<std::string> bases;
  tools::Status st =
      wrapper.Do(tools::Context::Background(), [&](const tools::Context&, const std::string& base) {
        bases.push_back(base);
        // The leading true marks the call as one that a new address might cure, which is what
        // makes Do try again; the next test returns false.
        return CallOutcome{true, tools::Error("connection refused")};
      });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "tools discovery_client DiscoveryWrapper Do failed: attempts ended: connection "
            "refused");
  EXPECT_EQ(bases, std::vector<std::string>(3, "http://manager.test"));
  // Attempts are numbered from 0 in the log, so the records read [0/3], [1/3] and [2/3].
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(log_.With("tools discovery_client DiscoveryWrapper Do failed [" + std::to_string(i) +
                        "/3]: connection refused")
                  .size(),
              1u);
  }
  // The first lookup, then one after each failure.
  EXPECT_EQ(Lookups(), 4u);
}

TEST_F(WrapperTest, AFailureThatANewAddressCannotCureEndsAtOnce) {
  ServeManagerAt("http://manager.test");
  auto client = ServiceClient();
  DiscoveryWrapper wrapper(*client, "manager", {DiscoveryWithLogger(log_.logger())});
  int calls = 0;
  tools::Status st =
      wrapper.Do(tools::Context::Background(), [&](const tools::Context&, const std::string&) {
        ++calls;
        return CallOutcome{false, tools::Error("bad answer")};
      });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "tools discovery_client DiscoveryWrapper Do failed: attempts ended: bad answer");
  // One call, one failure record and one lookup: with false in the outcome there is neither a
  // second attempt nor a fresh address.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log_.With("DiscoveryWrapper Do failed [").size(), 1u);
  EXPECT_EQ(Lookups(), 1u);
  // The failure leaves the cached address in place, so a later Do can start from it.
  EXPECT_EQ(wrapper.CachedBaseURL(), "http://manager.test");
}

TEST_F(WrapperTest, ConcurrentCallersShareOneLookup) {
  // The delayed answer keeps the first lookup open for 300 ms, long enough for the other callers
  // to arrive while it is under way.
  ServeManagerAt("http://manager.test", std::chrono::milliseconds(300));
  auto client = ServiceClient();
  DiscoveryWrapper wrapper(*client, "manager");
  // Sized before the threads start, so each one writes an element of its own and no lock is
  // needed. The list is read only after the joins.
  std::vector<std::string> seen(4);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    callers.emplace_back([&, i] {
      tools::Status st = wrapper.Do(tools::Context::Background(),
                                    [&](const tools::Context&, const std::string& base) {
                                      seen[i] = base;
                                      return CallOutcome{};
                                    });
      EXPECT_TRUE(st.ok());
    });
  }
  for (auto& t : callers)
    t.join();
  EXPECT_EQ(seen, std::vector<std::string>(4, "http://manager.test"));
  EXPECT_EQ(Lookups(), 1u);
}

TEST_F(WrapperTest, AnEmptyAddressIsNotCachedAndAnUnknownModuleIsABadGateway) {
  ServeManagerAt("");
  auto client = ServiceClient();
  DiscoveryWrapper wrapper(*client, "manager");
  auto ok_call = [](const tools::Context&, const std::string&) { return CallOutcome{}; };
  ASSERT_TRUE(wrapper.Do(tools::Context::Background(), ok_call).ok());
  ASSERT_TRUE(wrapper.Do(tools::Context::Background(), ok_call).ok());
  // The calls go ahead with an empty base, but each Do has to ask again: two calls, two lookups. A
  // cached address would have left this at 1.
  EXPECT_EQ(Lookups(), 2u);
  EXPECT_EQ(wrapper.CachedBaseURL(), "");

  discovery_.SetResponder([](const Received&) { return Answer{404, "{}"}; });
  // A separate wrapper with a limit of 200 ms, because an unknown module is looked up repeatedly
  // until the time is over.
  DiscoveryWrapper bounded(
      *client, "manager",
      {DiscoveryWithLogger(log_.logger()), DiscoveryWithTimeout(std::chrono::milliseconds(200))});
  tools::Status st = bounded.Do(tools::Context::Background(), ok_call);
  ASSERT_FALSE(st.ok());
  // Finds the service error inside the wrapped one, so the status 502 and the message survive the
  // layers of text checked below.
  const tools::ServiceError* bad_gateway = tools::FindServiceError(st.error());
  ASSERT_NE(bad_gateway, nullptr) << st.error().Text();
  EXPECT_EQ(bad_gateway->HttpCode, 502);
  EXPECT_EQ(bad_gateway->Message, "manager can't be reached");
  EXPECT_EQ(st.error().Text().rfind("tools discovery_client DiscoveryWrapper Do getURL failed: "
                                    "tools discovery_client DiscoveryWrapper getURL restoreURL "
                                    "failed: tools discovery_client DiscoveryWrapper restoreURL "
                                    "BackoffRetry failed: ",
                                    0),
            0u)
      << st.error().Text();
  // How many lookups fit into the 200 ms depends on timing, so the test asks only for at least one
  // record.
  EXPECT_FALSE(log_.With("tools discovery_client restoreURL Discovery failed: ").empty());
}

}  // namespace
