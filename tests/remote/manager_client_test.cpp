// The manager client's family of operations against a recording stand-in of the manager, found
// through a stand-in of the discovery service: one table of the operations' requests, then the
// outcomes every operation shares.
#include "tools/remote/manager_client.hpp"

#include <gtest/gtest.h>

#include "src/config/config.hpp"
#include "src/di/remote_clients.hpp"
#include "tests/remote/fake_service.hpp"
#include "tools/errors/service_error.hpp"

namespace {

using namespace tools::remote;
using test_remote::Answer;
using test_remote::FakeService;
using test_remote::Received;

using Invoke = std::function<tools::Status(const ManagerHTTPClient&, const tools::Context&)>;

// Drops the value and keeps the outcome, so operations with different result types all fit the one
// Invoke signature.
template <class T>
tools::Status StatusOf(const tools::Result<T>& r) {
  return r.ok() ? tools::Ok() : r.error();
}

// One row per operation: how to call it, the request the manager must receive, and the answer to
// give. The name also selects the few operations that the test loops treat differently, so
// renaming a row changes which checks apply to it.
struct Operation {
  std::string name;    // in the wrap texts
  std::string prefix;  // of the wrap texts
  Invoke invoke;
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  // The manager's answer when all is well.
  std::string answer;
  // The 502's message when the manager cannot be reached; empty: the lookup's error text.
  std::string unreachable;
};

// Error texts begin with one of these two prefixes, depending on the operation. The tests compare
// the texts literally, so a row with the wrong prefix fails in the error tests even if its request
// is right.
const std::string kTools = "tools manager_client managerHttpClient";
const std::string kShort = "manager_client managerHttpClient";

// The same rows serve the success test and both failure tests. That is why each invoke looks into
// the value only when the result is ok and otherwise just hands the error back. Bodies and queries
// are compared as text, so the order of keys and parameters matters.
std::vector<Operation> Family() {
  return {
      {"GetUserAccess", kShort,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         auto r = m.GetUserAccess(ctx, 7);
         if (r.ok()) {
           EXPECT_EQ(r->ErrorResponseCode, 3);
           EXPECT_TRUE(r->UserAccessInfo.HasAccess("file-storage", 2));
         }
         return StatusOf(r);
       },
       "POST", "/api/module/v1/check-access/", "", R"({"userId":7})",
       R"({"error_response_code":3,"user_access_info":{"access_codes_by_module":{"file-storage":6},"user_id":7}})",
       ""},
      {"GetSharedUserAccess", kTools,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // The result holds an optional: a row in the answer gives a value, while a null row is
         // still a success but without one.
         auto r = m.GetSharedUserAccess(ctx, "h1");
         if (r.ok()) {
           EXPECT_TRUE(r->has_value());
           EXPECT_EQ((*r)->Hash, "h1");
           EXPECT_FALSE((*r)->TimeRemain.has_value());
         }
         return StatusOf(r);
       },
       "POST", "/api/module/v1/shared/check-access/", "", "",
       R"({"row":{"hash":"h1","space":2,"time_remain":null}})", ""},
      {"GetUser", kTools,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // Goes through LoadUsers with a single id, hence the "ids=3" query and an answer that is
         // a list.
         auto r = m.GetUser(ctx, 3);
         if (r.ok()) {
           EXPECT_EQ(r->Username, "ann");
         }
         return StatusOf(r);
       },
       "GET", "/api/module/v1/user/", "ids=3", "", R"([{"id":3,"username":"ann"}])", ""},
      {"LoadUsers", kTools,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // Several ids become a repeated parameter, not a comma-separated one. The second user has
         // no username and the first no email, and both still load.
         auto r = m.LoadUsers(ctx, {3, 9});
         if (r.ok()) {
           EXPECT_EQ(r->size(), 2u);
         }
         return StatusOf(r);
       },
       "GET", "/api/module/v1/user/", "ids=3&ids=9", "", R"([{"id":3},{"id":9,"email":"e"}])", ""},
      {"LoadGroups", kTools,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         return StatusOf(m.LoadGroups(ctx, {1}));
       },
       "GET", "/api/module/v1/group/", "ids=1", "", R"([{"id":1,"name":"g","comment":""}])", ""},
      {"ListDatasetsWithRights", kTools,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // The ids are given as 2, 1 and must leave in that order, unsorted, with user_id after
         // them.
         return StatusOf(m.ListDatasetsWithRights(ctx, 5, {2, 1}));
       },
       "GET", "/api/module/v1/dataset/", "ids=2&ids=1&user_id=5", "",
       R"([{"id":2,"last_update_data":null,"access_right":4}])", ""},
      {"GetDataset", kTools,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // The id travels twice, in the path and as the JSON list [4] in the body, although the
         // method is GET.
         auto r = m.GetDataset(ctx, 4);
         if (r.ok()) {
           EXPECT_EQ(r->Columns.size(), 1u);
         }
         return StatusOf(r);
       },
       "GET", "/api/module/v1/dataset/4", "", "[4]", R"({"id":4,"columns":[{"name":"c"}]})", ""},
      {"DatasetCheckAccess", kTools,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // Also a GET with a JSON body. Empty collections are written out as {} and [] rather than
         // left out.
         auto r = m.DatasetCheckAccess(
             ctx, 4,
             {.AccessCodesByModule = {}, .UserID = 5, .GroupsId = {}, .IsSuperUser = false});
         if (r.ok()) {
           EXPECT_TRUE(r->HasAccess);
         }
         return StatusOf(r);
       },
       "GET", "/api/module/v1/dataset/4/access", "",
       R"({"access_codes_by_module":{},"user_id":5,"groups_id":[],"is_super_user":false})",
       R"({"hasAccess":true})", ""},
      {"GetDatasetData", kTools,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // Only two fields are set here; the others are still sent with their defaults, an empty
         // data_options and a false get_columns.
         auto r = m.GetDatasetData(ctx, {.UserID = 5, .GetDataset = true});
         if (r.ok()) {
           EXPECT_EQ(r->at("k").Total, 2);
         }
         return StatusOf(r);
       },
       "POST", "/api/module/v1/dataset/data/", "",
       R"({"user_id":5,"data_options":[],"get_dataset":true,"get_columns":false})",
       R"({"k":{"rows":[{"a":1}],"total":2}})", ""},
      {"SaveLogs", kTools,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // The answer is empty because this operation returns only a status; an empty body with a
         // 200 counts as success.
         return m.SaveLogs(ctx,
                           {{.UserID = 1, .RemoteAddress = "::1", .Action = 2, .Payload = "p"}});
       },
       "POST", "/api/module/v1/logs/", "",
       R"([{"user_id":1,"remote_address":"::1","action":2,"payload":"p"}])", "", ""},
      {"GetQuorvantixConnectionParams", kTools,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // The dataset id goes in the body of the GET, not in the path or the query.
         auto r = m.GetQuorvantixConnectionParams(ctx, 4);
         if (r.ok()) {
           EXPECT_EQ(r->Login, "l");
         }
         return StatusOf(r);
       },
       "GET", "/api/module/v1/get-connection-params", "", R"({"dataset_id":4})",
       R"({"address":"a","login":"l","password":"p"})", ""},
      {"GetEntityDependencies", kShort,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // The entity type and the action become path segments, while the ids go into the query.
         auto r = m.GetEntityDependencies(ctx, "dataset", "delete", {1, 2});
         if (r.ok()) {
           EXPECT_EQ(r->at(0).Rows.at(0).Name, "x");
         }
         return StatusOf(r);
       },
       "GET", "/api/module/v1/manager/entities/dataset/delete/dependencies", "ids=1&ids=2", "",
       R"([{"entity_type":"dataset","rows":[{"id":1,"name":"x","icon":null}]}])",
       "GetEntityDependencies: can't reach manager"},
      {"Authentication", kShort,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // The arguments come as token, entity id, type, but the body lists type, token,
         // entity_id.
         auto r = m.Authentication(ctx, "tok", 8, "share");
         if (r.ok()) {
           EXPECT_TRUE(r->Success);
           EXPECT_EQ(r->AuthenticationInfo.Id, 5u);
         }
         return StatusOf(r);
       },
       "POST", "/api/module/v1/authentication", "",
       R"({"type":"share","token":"tok","entity_id":8})",
       R"({"authenticationInfo":{"id":5,"username":"u","shared":true},"success":true})",
       "Authentication: can't reach manager"},
      {"GetModulesWithAccess", kShort,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         return StatusOf(m.GetModulesWithAccess(ctx));
       },
       "GET", "/api/module/v1/check-access/modules", "", "",
       R"({"module_names":["file-storage"],"super_user":false})",
       "GetModulesWithAccess: can't reach manager"},
      {"GetFilter", kShort,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // The default value is kept as free-form JSON; dump() writes it compactly, so it must
         // equal the source text.
         auto r = m.GetFilter(ctx, 12);
         if (r.ok()) {
           EXPECT_EQ(r->DefaultValue.dump(), R"({"a":[1]})");
         }
         return StatusOf(r);
       },
       "GET", "/api/module/v1/filters/12", "", "",
       R"({"id":12,"name":"f","default_value":{"a":[1]},"dataset_select":null})",
       "GetFilter: can't reach manager"},
      {"GetProjectsExist", kTools,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // The row is named after the error texts, which say GetProjectsExist although the method
         // is CheckProjectsExist. Success is the 200 itself, so the answer has no body.
         return m.CheckProjectsExist(ctx, {1}, 5);
       },
       "GET", "/api/module/v1/projects/exist/", "ids=1&user_id=5", "", "", ""},
      {"GetRoleModels", kTools,
       [](const ManagerHTTPClient& m, const tools::Context& ctx) {
         // The keys of this answer change style: Name and Model are capitalised, while
         // module_access inside is in snake case.
         auto r = m.GetRoleModels(ctx);
         if (r.ok()) {
           EXPECT_TRUE(r->at(0).Model.ModuleAccess);
         }
         return StatusOf(r);
       },
       "GET", "/api/module/v1/role-model/", "", "",
       R"([{"Name":"file-storage","Model":{"module_access":true}}])", ""},
  };
}

// Builds the client chain for each test: the manager client asks the discovery client for the
// manager's address and then calls that address. Each test gets new services, so request counts
// start from zero.
class ManagerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.discovery.url = discovery_.url();
    // The trailing slash is deliberate input: the expected paths begin with a single "/api", so
    // joining address and path must not double the slash.
    ManagerAt(manager_.url() + "/");
    discovery_client_ = file_storage::di::NewDiscoveryClient(*http_, settings_);
    auto client =
        file_storage::di::NewManagerClient(*http_, discovery_client_.get(), settings_.discovery);
    ASSERT_TRUE(client.ok());
    client_ = std::move(*client);
  }
  // The discovery stand-in tells this address for the manager.
  void ManagerAt(const std::string& url) {
    // The url is captured by value because the responder outlives this call and runs later, when a
    // lookup arrives.
    discovery_.SetResponder([url](const Received&) {
      return Answer{200, R"({"name":"manager","back_url":")" + url + "\"}"};
    });
  }
  tools::Context Caller() const {
    return tools::Context::Background().WithValue(
        tools::types::kAuthenticationInfoKey,
        tools::types::AuthenticationInfo{.Id = 5, .Username = "u", .Shared = false});
  }

  // Members are destroyed in reverse order, so client_ goes first, then the discovery client and
  // the HTTP client it was built from, and the two services last. Keep that order when adding
  // members.
  FakeService discovery_;
  FakeService manager_;
  file_storage::config::Settings settings_;
  std::unique_ptr<HTTPClientService> http_ = NewHTTPClientService({});
  std::unique_ptr<DiscoveryClient> discovery_client_;
  std::unique_ptr<ManagerHTTPClient> client_;
};

TEST_F(ManagerClientTest, EveryOperationSendsItsRequestWithTheCallersIdentity) {
  for (const Operation& op : Family()) {
    SCOPED_TRACE(op.name);
    manager_.SetResponder([answer = op.answer](const Received&) { return Answer{200, answer}; });
    // The manager keeps the requests of earlier rows, so each row checks for exactly one more and
    // then looks at the last.
    const std::size_t before = manager_.Requests().size();
    tools::Status st = op.invoke(*client_, Caller());
    ASSERT_TRUE(st.ok()) << st.error().Text();
    const auto requests = manager_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const Received& got = requests.back();
    EXPECT_EQ(got.method, op.method);
    EXPECT_EQ(got.path, op.path);
    EXPECT_EQ(got.query, op.query);
    EXPECT_EQ(got.body, op.body);
    EXPECT_EQ(got.headers.Get("Module-Name"), "file-storage");
    // Must hold the same values as Caller(), since the header is compared with this identity's
    // encoded form.
    const tools::types::AuthenticationInfo caller{.Id = 5, .Username = "u", .Shared = false};
    EXPECT_EQ(got.headers.Get("Authentication"), caller.ToBase64());
    // Checks both directions: the shared operation sends the hash, and the other rows must not
    // carry the header.
    EXPECT_EQ(got.headers.Has("Shared-Hash"), op.name == "GetSharedUserAccess");
    if (op.name == "GetSharedUserAccess") {
      EXPECT_EQ(got.headers.Get("Shared-Hash"), "h1");
    }
  }
}

TEST_F(ManagerClientTest, AnAnswerOtherThan200IsAnErrorAndIsNotRetried) {
  manager_.SetResponder([](const Received&) { return Answer{500, "{}"}; });
  for (const Operation& op : Family()) {
    SCOPED_TRACE(op.name);
    const std::size_t before = manager_.Requests().size();
    tools::Status st = op.invoke(*client_, Caller());
    ASSERT_FALSE(st.ok());
    // For the GetFilter row this gives "manager_client managerHttpClient GetFilter response
    // failed: status code: 500 Internal Server Error".
    std::string want =
        op.prefix + " " + op.name + " response failed: status code: 500 Internal Server Error";
    // GetUser wraps the error of the LoadUsers call it makes, so the prefix appears twice and the
    // inner text names LoadUsers.
    if (op.name == "GetUser")
      want = kTools + " GetUser LoadUsers failed: " + kTools +
             " LoadUsers response failed: status code: 500 Internal Server Error";
    EXPECT_EQ(st.error().Text(), want);
    // A 500 stays a plain error; it is not turned into the 502 service error used when the manager
    // cannot be reached.
    EXPECT_EQ(tools::FindServiceError(st.error()), nullptr);
    EXPECT_EQ(manager_.Requests().size(), before + 1);
  }
}

TEST_F(ManagerClientTest, AnUnreachableManagerIsABadGatewayAfterThreeAttempts) {
  // Changing the address after SetUp works because the manager's address is first looked up when a
  // request is sent.
  ManagerAt("http://127.0.0.1:1");
  for (const Operation& op : Family()) {
    SCOPED_TRACE(op.name);
    // Three failed sends cost three lookups, plus one at the very start when no address is known
    // yet. The first row thus goes from 0 to 4, and the second from 4 to 7 because it starts with
    // the address already held.
    const std::size_t lookups = discovery_.Requests().size();
    tools::Status st = op.invoke(*client_, Caller());
    ASSERT_FALSE(st.ok());
    // Each failed send looks the address up again.
    EXPECT_EQ(discovery_.Requests().size(), lookups + 3 + (lookups == 0 ? 1 : 0));
    // The attempts are reported under the operation that really sends, so GetUser appears as
    // LoadUsers. For LoadGroups the text ends in "LoadGroups Get failed: ", and for SaveLogs in
    // "SaveLogs Post failed: ".
    const std::string attempts_ended =
        "tools discovery_client DiscoveryWrapper Do failed: attempts ended: " + op.prefix + " " +
        (op.name == "GetUser" ? "LoadUsers" : op.name) +
        (op.method == "GET" ? " Get failed: " : " Post failed: ");
    const tools::ServiceError* bad_gateway = tools::FindServiceError(st.error());
    if (op.name == "GetProjectsExist") {
      // Returned as the lookup gave it.
      EXPECT_EQ(bad_gateway, nullptr);
      EXPECT_EQ(st.error().Text().rfind(attempts_ended, 0), 0u) << st.error().Text();
      // This row has no service error, so the field checks below would have nothing to read.
      continue;
    }
    ASSERT_NE(bad_gateway, nullptr) << st.error().Text();
    EXPECT_EQ(bad_gateway->Type, tools::kBadGatewayType);
    EXPECT_EQ(bad_gateway->Title, "Bad gateway");
    EXPECT_EQ(bad_gateway->HttpCode, 502);
    // Only the start is compared, because what follows is the text of the failed connection
    // itself. Rows with their own message hide that detail and are compared whole.
    if (op.unreachable.empty())
      EXPECT_EQ(bad_gateway->Message.rfind(attempts_ended, 0), 0u) << bad_gateway->Message;
    else
      EXPECT_EQ(bad_gateway->Message, op.unreachable);
    // The outer text wraps the service error, whose own text starts with its type and title. For
    // LoadGroups it begins "tools manager_client managerHttpClient LoadGroups Do failed: [bad
    // gateway] - Bad gateway: ".
    const std::string outer =
        (op.name == "GetUser" ? kTools + " GetUser LoadUsers failed: " + kTools + " LoadUsers"
                              : op.prefix + " " + op.name) +
        " Do failed: [bad gateway] - Bad gateway: ";
    EXPECT_EQ(st.error().Text().rfind(outer, 0), 0u) << st.error().Text();
  }
}

TEST_F(ManagerClientTest, SpecialOutcomes) {
  // A refusal is the manager's answer, not a failure to reach it.
  manager_.SetResponder([](const Received&) { return Answer{403, "{}"}; });
  auto refused = client_->GetUserAccess(Caller(), 7);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "manager_client managerHttpClient GetUserAccess response failed: status code: 403 "
            "Forbidden");
  // One request only: a refusal does not set off the retries that a failed connection does.
  EXPECT_EQ(manager_.Requests().size(), 1u);

  struct Case {
    int status;
    std::string_view type;
    int http;
    std::string message;
  };
  // Here 403 and 404 become service errors with their own type and message, unlike the 403 of
  // GetUserAccess above, which stays a plain status text.
  for (const Case& c : std::vector<Case>{
           {403, tools::kForbiddenType, 403, kTools + " GetProjectsExist forbidden"},
           {404, tools::kNotFoundType, 404, kTools + " GetProjectsExist not found"}}) {
    manager_.SetResponder([status = c.status](const Received&) { return Answer{status, "{}"}; });
    tools::Status st = client_->CheckProjectsExist(Caller(), {1}, 5);
    ASSERT_FALSE(st.ok());
    const tools::ServiceError* se = tools::FindServiceError(st.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Type, c.type);
    EXPECT_EQ(se->HttpCode, c.http);
    EXPECT_EQ(se->Message, c.message);
  }

  // An empty list is a valid answer to the request, but GetUser needs one user and so turns it
  // into its own error.
  manager_.SetResponder([](const Received&) { return Answer{200, "[]"}; });
  auto nobody = client_->GetUser(Caller(), 3);
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().Text(), kTools + " GetUser GetUser failed: user not found");

  // A null row means there is no such share: the call succeeds and the optional is empty.
  manager_.SetResponder([](const Received&) { return Answer{200, R"({"row":null})"}; });
  auto no_share = client_->GetSharedUserAccess(Caller(), "h");
  ASSERT_TRUE(no_share.ok());
  EXPECT_FALSE(no_share->has_value());

  // Without an identity the header is sent empty.
  manager_.SetResponder([](const Received&) { return Answer{200, "{}"}; });
  // The empty object is accepted as an answer too, so missing fields do not make the call fail.
  ASSERT_TRUE(client_->GetUserAccess(tools::Context::Background(), 7).ok());
  const Received anonymous = manager_.Requests().back();
  EXPECT_TRUE(anonymous.headers.Has("Authentication"));
  EXPECT_EQ(anonymous.headers.Get("Authentication"), "");
}

TEST_F(ManagerClientTest, AManagerAddressWithAPathKeepsIt) {
  // Set before the first call, so the first lookup already returns the address with its path.
  ManagerAt(manager_.url() + "/proxy/manager/");
  manager_.SetResponder([](const Received&) { return Answer{200, "{}"}; });
  ASSERT_TRUE(client_->GetUserAccess(Caller(), 7).ok());
  // A second operation checks that the prefix is neither lost nor added twice when the address is
  // used again. "/proxy/manager/" joined with the operation's path gives
  // "/proxy/manager/api/module/v1/filters/12".
  ASSERT_TRUE(client_->GetFilter(Caller(), 12).ok());
  const auto requests = manager_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/proxy/manager/api/module/v1/check-access/");
  EXPECT_EQ(requests[1].path, "/proxy/manager/api/module/v1/filters/12");
}

}  // namespace
