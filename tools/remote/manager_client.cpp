/*
 * Talks to the manager service by describing each operation as a small record and running the
 * records through one shared path. Reach builds and sends the HTTP request inside a callback that
 * the discovery wrapper runs with a base address; Send adds the rules for failures and statuses;
 * Call parses the JSON answer into the wanted type. Most operations enter at Call, while SaveLogs
 * enters at Send and CheckProjectsExist at Reach. The operations are const and share the HTTP
 * service, the module name and the discovery wrapper.
 */
#include "tools/remote/manager_client.hpp"

#include <cstdio>
#include <cstdlib>

#include "tools/core/format.hpp"
#include "tools/errors/service_error.hpp"
#include "tools/remote/url.hpp"
#include "tools/types/authentication_info.hpp"

namespace tools::remote {
namespace {

// Both prefixes begin the step texts of errors. Operations differ in which one they use, so
// changing the prefix in a record changes the error text that callers and logs see.
constexpr std::string_view kToolsPrefix = "tools manager_client managerHttpClient";
constexpr std::string_view kShortPrefix = "manager_client managerHttpClient";
constexpr std::string_view kManagerName = "manager";

// With a parsed base path of "/m", "api/module/v1/user" in the slash form is requested as
// "/m/api/module/v1/user/", and "api/module/v1/filters/7" in the plain form as
// "/m/api/module/v1/filters/7".
enum class PathForm {
  // The base's path, "/", the operation's path and a trailing "/".
  kTrailingSlash,
  // The base's path, "/" and the operation's path.
  kPlain,
};

// One request of the family: everything that differs between the operations.
struct Operation {
  // The views in this record own nothing, so they must point at text that outlives the call; the
  // operations below use constants and literals.
  std::string_view prefix;
  std::string_view name;
  std::string method;
  std::string path;
  // An operation that leaves this out gets the trailing slash, so the plain form has to be asked
  // for.
  PathForm form = PathForm::kTrailingSlash;
  QueryValues query = {};
  // Absent and empty differ: an absent body sends no Content-Type, while an empty text would still
  // announce JSON.
  std::optional<std::string> body = {};
  Headers headers = {};
  // The 502's message when the manager cannot be reached; empty: the lookup's own error text.
  std::string_view unreachable = {};

  // GetFilter with the step "Do failed" gives "manager_client managerHttpClient GetFilter Do
  // failed".
  std::string Step(std::string_view step) const {
    return std::string(prefix) + " " + std::string(name) + " " + std::string(step);
  }
};

// Repeats the key for each id: {3, 5} gives the pairs ids=3 and ids=5. Order and duplicates are
// kept, and an empty list gives no pair at all, so the request then carries no "ids" parameter.
QueryValues IdsQuery(const std::vector<std::uint64_t>& ids) {
  QueryValues query;
  for (std::uint64_t id : ids)
    query.emplace_back("ids", std::to_string(id));
  return query;
}

template <class T>
std::string JsonText(const T& value) {
  return Json(value).dump();
}

// The caller's identity in the header form, or the empty text.
std::string AuthenticationHeader(const Context& ctx) {
  // A context without an identity gives a null pointer here. Reach sets the header all the same,
  // with the empty text as its value.
  const auto* info = ctx.Value<types::AuthenticationInfo>(types::kAuthenticationInfoKey);
  return info != nullptr ? info->ToBase64() : std::string();
}

class managerHttpClient final : public ManagerHTTPClient {
 public:
  // Two names meet here: the wrapper is given "manager", the service to find, while module_name is
  // the calling module's own name and goes out in the "Module-Name" header.
  managerHttpClient(const HTTPClientService& http, const DiscoveryClient& discovery,
                    std::string module_name, std::vector<DiscoveryOption> discovery_options)
      : http_(http),
        module_name_(std::move(module_name)),
        discovery_wrapper_(discovery, std::string(kManagerName), discovery_options) {}

  Result<ModuleHasAccessResponse> GetUserAccess(const Context& ctx,
                                                std::uint64_t user_id) const override {
    // The doubled braces make nlohmann build an object from the pair, not an array: user 7 is sent
    // as {"userId":7}.
    return Call<ModuleHasAccessResponse>(ctx, {.prefix = kShortPrefix,
                                               .name = "GetUserAccess",
                                               .method = "POST",
                                               .path = "api/module/v1/check-access",
                                               .body = nlohmann::json{{"userId", user_id}}.dump()});
  }

  Result<std::optional<ShareResponse>> GetSharedUserAccess(const Context& ctx,
                                                           const std::string& hash) const override {
    // The hash travels in a header and the POST has no body, so Reach sets no Content-Type for it.
    auto row = Call<ShareResponseRow>(ctx, {.prefix = kToolsPrefix,
                                            .name = "GetSharedUserAccess",
                                            .method = "POST",
                                            .path = "api/module/v1/shared/check-access",
                                            .headers = {{"Shared-Hash", hash}}});
    if (!row)
      return row.error();
    return std::move(row->Row);
  }

  Result<UserResponse> GetUser(const Context& ctx, std::uint64_t id) const override {
    // A lookup of one user is a list request with a single id, so its errors carry the LoadUsers
    // step inside the GetUser step.
    auto users = LoadUsers(ctx, {id});
    if (!users)
      return Wrap(users.error(), std::string(kToolsPrefix) + " GetUser LoadUsers failed");
    // An answer of 200 with an empty list is how an unknown id shows up here. The check must come
    // before front(), which is undefined on an empty vector.
    if (users->empty())
      return Wrap(Error("user not found"), std::string(kToolsPrefix) + " GetUser GetUser failed");
    return users->front();
  }

  Result<std::vector<UserResponse>> LoadUsers(
      const Context& ctx, const std::vector<std::uint64_t>& ids) const override {
    return Call<std::vector<UserResponse>>(ctx, {.prefix = kToolsPrefix,
                                                 .name = "LoadUsers",
                                                 .method = "GET",
                                                 .path = "api/module/v1/user",
                                                 .query = IdsQuery(ids)});
  }

  Result<std::vector<GroupResponse>> LoadGroups(
      const Context& ctx, const std::vector<std::uint64_t>& ids) const override {
    return Call<std::vector<GroupResponse>>(ctx, {.prefix = kToolsPrefix,
                                                  .name = "LoadGroups",
                                                  .method = "GET",
                                                  .path = "api/module/v1/group",
                                                  .query = IdsQuery(ids)});
  }

  Result<std::vector<DatasetResponse>> ListDatasetsWithRights(
      const Context& ctx, std::uint64_t user_id,
      const std::vector<std::uint64_t>& ids) const override {
    QueryValues query = IdsQuery(ids);
    // The user goes in front of the ids: user 4 with ids {1, 2} gives the pairs user_id=4, ids=1,
    // ids=2.
    query.insert(query.begin(), {"user_id", std::to_string(user_id)});
    return Call<std::vector<DatasetResponse>>(ctx, {.prefix = kToolsPrefix,
                                                    .name = "ListDatasetsWithRights",
                                                    .method = "GET",
                                                    .path = "api/module/v1/dataset",
                                                    .query = std::move(query)});
  }

  Result<GetDatasetResponse> GetDataset(const Context& ctx, std::uint64_t id) const override {
    // The id is sent twice, in the path and as a one-element JSON array in the body of the GET: id
    // 7 gives "api/module/v1/dataset/7" and [7].
    return Call<GetDatasetResponse>(ctx, {.prefix = kToolsPrefix,
                                          .name = "GetDataset",
                                          .method = "GET",
                                          .path = Format("api/module/v1/dataset/%d", id),
                                          .form = PathForm::kPlain,
                                          .body = nlohmann::json::array({id}).dump()});
  }

  Result<DatasetCheckAccessResponse> DatasetCheckAccess(
      const Context& ctx, std::uint64_t id, const types::UserAccessInfo& access) const override {
    // The dataset is named only by the path and the rights to check only by the JSON body, so this
    // GET needs both.
    return Call<DatasetCheckAccessResponse>(ctx,
                                            {.prefix = kToolsPrefix,
                                             .name = "DatasetCheckAccess",
                                             .method = "GET",
                                             .path = Format("api/module/v1/dataset/%d/access", id),
                                             .form = PathForm::kPlain,
                                             .body = JsonText(access)});
  }

  Result<DatasetDataResponse> GetDatasetData(const Context& ctx,
                                             const DatasetDataRequest& request) const override {
    return Call<DatasetDataResponse>(ctx, {.prefix = kToolsPrefix,
                                           .name = "GetDatasetData",
                                           .method = "POST",
                                           .path = "api/module/v1/dataset/data",
                                           .body = JsonText(request)});
  }

  Status SaveLogs(const Context& ctx, const std::vector<SetLogRequest>& logs) const override {
    // Uses Send and not Call because the answer's body is not needed: a 200 with an empty or
    // non-JSON body still counts as saved.
    auto answer = Send(ctx, {.prefix = kToolsPrefix,
                             .name = "SaveLogs",
                             .method = "POST",
                             .path = "api/module/v1/logs",
                             .body = JsonText(logs)});
    if (!answer)
      return answer.error();
    return Ok();
  }

  Result<ConnectionParamsResponse> GetQuorvantixConnectionParams(
      const Context& ctx, std::int64_t dataset_id) const override {
    return Call<ConnectionParamsResponse>(ctx,
                                          {.prefix = kToolsPrefix,
                                           .name = "GetQuorvantixConnectionParams",
                                           .method = "GET",
                                           .path = "api/module/v1/get-connection-params",
                                           .form = PathForm::kPlain,
                                           .body = JsonText(ConnectionParamsRequest{dataset_id})});
  }

  Result<std::vector<Entity>> GetEntityDependencies(
      const Context& ctx, const std::string& entity_type, const std::string& action_type,
      const std::vector<std::uint64_t>& ids) const override {
    // The two texts from the caller become path segments, so each is escaped before it is put in;
    // the ids stay in the query.
    return Call<std::vector<Entity>>(
        ctx, {.prefix = kShortPrefix,
              .name = "GetEntityDependencies",
              .method = "GET",
              .path = Format("api/module/%v/manager/entities/%v/%v/dependencies", "v1",
                             EscapePathSegment(entity_type), EscapePathSegment(action_type)),
              .form = PathForm::kPlain,
              .query = IdsQuery(ids),
              .unreachable = "GetEntityDependencies: can't reach manager"});
  }

  Result<AuthenticationResponse> Authentication(const Context& ctx, const std::string& token,
                                                std::optional<std::uint64_t> entity_id,
                                                const std::string& type) const override {
    // The request record takes the type first, although it is this method's last parameter. Type
    // and token are both strings, so swapping them would still compile.
    return Call<AuthenticationResponse>(
        ctx, {.prefix = kShortPrefix,
              .name = "Authentication",
              .method = "POST",
              .path = "api/module/v1/authentication",
              .form = PathForm::kPlain,
              .body = JsonText(AuthenticationRequest{type, token, entity_id}),
              .unreachable = "Authentication: can't reach manager"});
  }

  Result<ModulesWithAccessResponse> GetModulesWithAccess(const Context& ctx) const override {
    // No user is passed: the manager learns whose modules are meant from the identity header,
    // which Reach fills from the context.
    return Call<ModulesWithAccessResponse>(
        ctx, {.prefix = kShortPrefix,
              .name = "GetModulesWithAccess",
              .method = "GET",
              .path = "api/module/v1/check-access/modules",
              .form = PathForm::kPlain,
              .unreachable = "GetModulesWithAccess: can't reach manager"});
  }

  Result<Filter> GetFilter(const Context& ctx, std::int64_t id) const override {
    return Call<Filter>(ctx, {.prefix = kShortPrefix,
                              .name = "GetFilter",
                              .method = "GET",
                              .path = Format("api/module/v1/filters/%d", id),
                              .form = PathForm::kPlain,
                              .unreachable = "GetFilter: can't reach manager"});
  }

  // Goes through Reach because Send would fold 403 and 404 into the same plain status error. A
  // failure to reach the manager is returned just as Reach gave it, and on 200 the body is not
  // read.
  Status CheckProjectsExist(const Context& ctx, const std::vector<std::uint64_t>& ids,
                            std::uint64_t user_id) const override {
    QueryValues query = IdsQuery(ids);
    query.insert(query.begin(), {"user_id", std::to_string(user_id)});
    // Kept as a named record because the error steps below need it after the request. Its name
    // differs from the method's, so errors read "GetProjectsExist".
    const Operation op{.prefix = kToolsPrefix,
                       .name = "GetProjectsExist",
                       .method = "GET",
                       .path = "api/module/v1/projects/exist",
                       .query = std::move(query)};
    auto answer = Reach(ctx, op);
    if (!answer)
      return answer.error();
    if (answer->status_code == 403)
      return MakeError(ForbiddenError(op.Step("forbidden")));
    if (answer->status_code == 404)
      return MakeError(NotFoundError(op.Step("not found")));
    if (answer->status_code != 200)
      return StatusError(op, *answer);
    return Ok();
  }

  // Inside the class the plain name means this method, so the element type has to be written with
  // its namespace.
  Result<std::vector<remote::GetRoleModels>> GetRoleModels(const Context& ctx) const override {
    return Call<std::vector<remote::GetRoleModels>>(ctx, {.prefix = kToolsPrefix,
                                                          .name = "GetRoleModels",
                                                          .method = "GET",
                                                          .path = "api/module/v1/role-model"});
  }

 private:
  // Sends the operation to the manager's current address (up to three attempts, the address
  // looked up again after a request that could not be sent) and gives the answer whatever its
  // status. The lookup's failure is returned unchanged.
  Result<HttpResponse> Reach(const Context& ctx, const Operation& op) const {
    // Filled by the callback, which reports success only after storing an answer. The dereference
    // at the end relies on that: it is reached only when the wrapper reports success.
    std::optional<HttpResponse> answer;
    Status done = discovery_wrapper_.Do(
        ctx, [&](const Context& call_ctx, const std::string& base) -> CallOutcome {
          // The step knows two wordings, so any method other than GET is reported as "Post
          // failed".
          std::string send_step = op.method == "GET" ? "Get failed" : "Post failed";
          std::optional<BaseURL> parsed = ParseBaseURL(base);
          // An address that does not parse is reported with the same flag as a request that could
          // not be sent, so the wrapper treats both alike.
          if (!parsed)
            return {true, Wrap(Error(Format("manager address %q is not a URL", base)),
                               op.Step(send_step))};
          // The joining slash is added here, so operation paths are written without a leading one.
          std::string path = parsed->path + "/" + op.path;
          if (op.form == PathForm::kTrailingSlash)
            path += "/";
          // The request is built anew on each attempt because the base may have changed, and it is
          // bound to the context the wrapper passes in, not to the outer one.
          HttpRequest request =
              NewRequest(call_ctx, op.method, parsed->With(path, EncodeQuery(op.query)));
          request.SetHeader("Module-Name", module_name_);
          request.SetHeader("Authentication", AuthenticationHeader(call_ctx));
          // SetHeader replaces earlier values, so a header of the operation wins over the two set
          // above if the names match.
          for (const auto& [name, value] : op.headers)
            request.SetHeader(name, value);
          if (op.body) {
            request.SetHeader("Content-Type", "application/json");
            request.body = *op.body;
          }
          auto got = http_.GetClient().Do(request);
          if (!got)
            return {true, Wrap(got.error(), op.Step(send_step))};
          // Any answer ends the attempts, whatever its status: a 503 is stored and returned like a
          // 200, and judging it is left to the caller of Reach.
          answer = std::move(*got);
          return {};
        });
    if (!done)
      return done.error();
    return std::move(*answer);
  }

  // Reach, with an unreachable manager as a 502 ServiceError and any status but 200 as an
  // error.
  Result<HttpResponse> Send(const Context& ctx, const Operation& op) const {
    auto answer = Reach(ctx, op);
    if (!answer) {
      // All failures of Reach end here, an unparsable address included. GetFilter then reports
      // "GetFilter: can't reach manager", while LoadUsers, which sets no fixed message, reports
      // the text of the underlying error.
      std::string message =
          op.unreachable.empty() ? answer.error().Text() : std::string(op.unreachable);
      return Wrap(MakeError(BadGatewayError(std::move(message))), op.Step("Do failed"));
    }
    // Other success codes such as 201 or 204 are errors too.
    if (answer->status_code != 200)
      return StatusError(op, *answer);
    return answer;
  }

  // Uses the status line's text, so a 404 reads "status code: 404 Not Found"; the answer's body is
  // not included.
  static Error StatusError(const Operation& op, const HttpResponse& answer) {
    return Wrap(Error(Format("status code: %v", answer.status)), op.Step("response failed"));
  }

  // T needs a nlohmann conversion from JSON.
  template <class T>
  Result<T> Call(const Context& ctx, const Operation& op) const {
    auto answer = Send(ctx, op);
    if (!answer)
      return answer.error();
    // Parsing and conversion both throw, so one handler covers malformed text, an empty body, and
    // valid JSON with a missing or wrongly typed field. Without it the exception would leave a
    // method that reports failures through Result.
    try {
      return nlohmann::json::parse(answer->body).get<T>();
    } catch (const nlohmann::json::exception& e) {
      return Wrap(Error(e.what()), op.Step("Unmarshal failed"));
    }
  }

  const HTTPClientService& http_;
  const std::string module_name_;
  // Mutable so that the const operations can run the wrapper; they all work on this one instance.
  mutable DiscoveryWrapper discovery_wrapper_;
};

}  // namespace

ManagerOption ManagerHTTPClientWithLogger(logging::SystemLogger logger) {
  // The stored logger is copied into the target, so the same option can be applied more than once.
  return [logger = std::move(logger)](logging::SystemLogger& target) { target = logger; };
}

Result<std::unique_ptr<ManagerHTTPClient>> NewManagerHTTPClient(
    const HTTPClientService* http, const DiscoveryClient* discovery, std::string module_name,
    const std::vector<ManagerOption>& options, std::vector<DiscoveryOption> discovery_options) {
  if (http == nullptr || discovery == nullptr) {
    std::fputs("is nil!\n", stderr);
    std::exit(1);
  }
  // The options run in order on this one logger, so the last one that sets it wins; with no
  // options the standard logger stays.
  logging::SystemLogger logger = logging::StandardLogger();
  for (const ManagerOption& option : options)
    option(logger);
  // Added after the loop so that the lookup gets the final logger and not the default one.
  discovery_options.push_back(DiscoveryWithLogger(logger));
  return std::unique_ptr<ManagerHTTPClient>(std::make_unique<managerHttpClient>(
      *http, *discovery, std::move(module_name), std::move(discovery_options)));
}

}  // namespace tools::remote
