// The HTTP API of the real binary: storage endpoints, error bodies, router behaviour, request
// log, metrics and the stop sequence.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/e2e/service_instance.hpp"
#include "tests/http/test_client.hpp"
#include "tools/types/authentication_info.hpp"

namespace {

using file_storage::testing::ServiceInstance;
using nlohmann::json;
using test_http::FormPart;

// The second dash-separated field, 4bf92f3577b34da6a3ce929d0e0e4736, is the trace id. Error bodies
// repeat it as traceID and the request log as traceId, so a test that sends this header can
// compare a whole body as one fixed string.
constexpr const char* kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// One service process serves every test of this suite, so stored files, log output and counters
// pile up from test to test. Tests therefore work on the relative path their own upload returned,
// and compare counters as differences rather than absolute values.
class HttpApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a configured Postgres nothing is started and instance_ stays null, which is why
    // SetUp has to run FS_REQUIRE_POSTGRES before anything dereferences it.
    if (file_storage::testing::PostgresConfigured())
      instance_ = new ServiceInstance();
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also holds when no instance was started.
    delete instance_;
    instance_ = nullptr;
  }
  void SetUp() override {
    FS_REQUIRE_POSTGRES();
    // A fatal failure in SetUp keeps the test body from running, so a service that did not come up
    // is reported with its output instead of as a row of failed requests.
    ASSERT_TRUE(instance_->ready()) << instance_->Output();
  }

  static std::string Url(const std::string& path) { return instance_->url() + path; }

  // Uploads `content` as part "file" and returns the answer's JSON (fails the test otherwise).
  static json Upload(const std::string& route, const std::string& file_name,
                     const std::string& content, std::vector<FormPart> extra = {}) {
    std::vector<FormPart> parts{
        FormPart{.name = "file", .value = content, .file_name = file_name, .is_file = true}};
    for (auto& p : extra)
      parts.push_back(p);
    auto r = test_http::Do({.method = "PUT", .url = Url(route), .form = parts});
    // EXPECT rather than ASSERT, because the fatal macros can only be used in functions returning
    // void. A failed upload is recorded here and the caller still goes on with whatever was
    // parsed.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
    // throwing here. Callers index the result without checking for that.
    return json::parse(r.body, nullptr, false);
  }

  static ServiceInstance* instance_;
};

ServiceInstance* HttpApiTest::instance_ = nullptr;

TEST_F(HttpApiTest, UploadsPermanentFilesAndDescribesThemInMemberOrder) {
  auto r = test_http::Do(
      {.method = "PUT",
       .url = Url("/api/module/v1/persistent-storage"),
       .form = {FormPart{
           .name = "file", .value = "hello", .file_name = "dir/sub/a.txt", .is_file = true}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The match is on raw text, so the order of the members counts. The back references tie the
  // fields together: \1 makes bucket_name equal the first path segment, and \2 makes name equal
  // the generated file name. The upload was named "dir/sub/a.txt" but original_name must be
  // "a.txt", so the client's directories are dropped. The fraction of the seconds may be absent or
  // have up to nine digits.
  std::regex shape(
      R"(\{"relative_path":"([0-9a-f-]{36})/([0-9a-f-]{36})\.txt","name":"\2\.txt","original_name":"a\.txt","bucket_name":"\1","is_directory":false,"create_date":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z","is_temporary":false,"time_to_live_nanoseconds":0\})");
  EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
  auto meta = json::parse(r.body);
  EXPECT_EQ(instance_->ReadStored(meta["relative_path"]), "hello");

  auto again = test_http::Get(
      Url("/api/module/v1/storage-meta/" + meta["relative_path"].get<std::string>()));
  EXPECT_EQ(again.status, 200);
  // Byte equality, so create_date must come back from the stored record with the same precision
  // the upload answered with.
  EXPECT_EQ(again.body, r.body);
}

TEST_F(HttpApiTest, UploadsTemporaryFilesWithTheFormTimeToLive) {
  // No time to live is sent, so the default applies: 7200000000000 ns is 7200 s, or two hours. The
  // next upload overrides it with 60000000000 ns, one minute.
  auto two_hours = Upload("/api/module/v1/storage", "t.bin", "x");
  EXPECT_EQ(two_hours["is_temporary"], true);
  EXPECT_EQ(two_hours["time_to_live_nanoseconds"], 7200000000000);
  auto minute = Upload("/api/module/v1/storage", "t.bin", "x",
                       {FormPart{.name = "time_to_live_nanoseconds", .value = "60000000000"}});
  EXPECT_EQ(minute["time_to_live_nanoseconds"], 60000000000);

  // A time to live that is not a number is answered as an internal error, not as a validation
  // error. That body has its own member spelling (Title, HttpCode) and carries no traceID.
  auto bad = test_http::Do(
      {.method = "PUT",
       .url = Url("/api/module/v1/storage"),
       .form = {FormPart{.name = "file", .value = "x", .file_name = "t.bin", .is_file = true},
                FormPart{.name = "time_to_live_nanoseconds", .value = "abc"}}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(
      bad.body,
      R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})");
}

TEST_F(HttpApiTest, AnswersUploadsWithoutAFilePartWithTheRouteSpecificFieldKey) {
  struct Case {
    // `key` is the member name expected under "errors"; it is spliced into a body that is
    // otherwise the same for both routes.
    std::string route, key;
  } cases[] = {{"/api/module/v1/persistent-storage", "file"},
               {"/api/module/v1/storage", "RequestPutFile.file"}};
  for (const auto& c : cases) {
    auto r = test_http::Do({.method = "PUT",
                            .url = Url(c.route),
                            .headers = {{"traceparent", kTraceparent}},
                            .form = {FormPart{.name = "other", .value = "x"}}});
    EXPECT_EQ(r.status, 400) << c.route;
    EXPECT_EQ(
        r.body,
        R"({"code":"validation error","httpCode":400,"title":"Validation request error","message":"validation error","errors":{")" +
            c.key +
            R"(":{"key":"required","condition":""}},"traceID":"4bf92f3577b34da6a3ce929d0e0e4736"})");
  }
}

TEST_F(HttpApiTest, AnswersUnknownPathsWithTheNotFoundBody) {
  // The route matches but no record has this path, so the answer is the API's JSON body. A path
  // that matches no route gets the router's plain text instead, as the router edge test below
  // shows.
  auto r = test_http::Do({.url = Url("/api/module/v1/storage-meta/nobucket/none.txt"),
                          .headers = {{"traceparent", kTraceparent}}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(
      r.body,
      R"({"code":"not found","httpCode":404,"title":"Not found","message":"fileInfo not found","traceID":"4bf92f3577b34da6a3ce929d0e0e4736"})");
}

TEST_F(HttpApiTest, DeletesWithDoubleSlashInThePath) {
  auto meta = Upload("/api/module/v1/persistent-storage", "d.txt", "bye");
  std::string rel = meta["relative_path"];
  // `rel` has no leading slash, so the URL reads storage//bucket/name. The doubled slash must
  // reach the same file directly, without a redirect.
  auto r = test_http::Do({.method = "DELETE", .url = Url("/api/module/v1/storage//" + rel)});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  // Both halves have to be gone: the stored content, checked here, and the record, checked through
  // the metadata route.
  EXPECT_FALSE(instance_->StoredExists(rel));
  EXPECT_EQ(test_http::Get(Url("/api/module/v1/storage-meta/" + rel)).status, 404);
}

TEST_F(HttpApiTest, SwitchesFilesBetweenTemporaryAndPermanent) {
  auto meta = Upload("/api/module/v1/persistent-storage", "p.txt", "p");
  std::string rel = meta["relative_path"];
  // The request body spells the member timeToLiveNanoseconds, while the metadata answers with
  // time_to_live_nanoseconds. The successful answer is empty, so the effect is read back through
  // storage-meta.
  auto r = test_http::Do({.method = "POST",
                          .url = Url("/api/module/v1/storage/make-temporary/" + rel),
                          .body = R"({"timeToLiveNanoseconds": 5000000000})"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.empty());
  auto now = json::parse(test_http::Get(Url("/api/module/v1/storage-meta/" + rel)).body);
  EXPECT_EQ(now["is_temporary"], true);
  EXPECT_EQ(now["time_to_live_nanoseconds"], 5000000000);

  r = test_http::Do({.method = "POST", .url = Url("/api/module/v1/storage/make-temporary/" + rel)});
  EXPECT_EQ(r.status, 500) << "an empty body cannot be decoded";

  r = test_http::Do({.method = "POST", .url = Url("/api/module/v1/storage/make-permanent/" + rel)});
  EXPECT_EQ(r.status, 200) << r.body;
  now = json::parse(test_http::Get(Url("/api/module/v1/storage-meta/" + rel)).body);
  EXPECT_EQ(now["is_temporary"], false);
}

TEST_F(HttpApiTest, MovesToStaticBucketsAndValidatesTheBody) {
  auto meta = Upload("/api/module/v1/persistent-storage", "m.css", "body{}");
  std::string rel = meta["relative_path"];
  // file_name is left out on purpose. The same file is moved successfully right after, so the
  // refused request must have left it in place.
  auto r = test_http::Do({.method = "POST",
                          .url = Url("/api/module/v1/storage/move-to-static/" + rel),
                          .headers = {{"traceparent", kTraceparent}},
                          .body = R"({"bucket_name":"themes"})"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.body,
      R"({"code":"validation error","httpCode":400,"title":"Validation request error","message":"validation error","errors":{"file_name":{"key":"required","condition":""}},"traceID":"4bf92f3577b34da6a3ce929d0e0e4736"})");
  r = test_http::Do({.method = "POST",
                     .url = Url("/api/module/v1/storage/move-to-static/" + rel),
                     .body = R"({"bucket_name":"themes","file_name":"site.css"})"});
  ASSERT_EQ(r.status, 200) << r.body;
  auto moved = json::parse(r.body);
  // The new path is made of the names given in the body, not of generated ones.
  EXPECT_EQ(moved["relative_path"], "themes/site.css");
  EXPECT_EQ(moved["bucket_name"], "themes");
}

TEST_F(HttpApiTest, SavesACopyIntoASystemBucket) {
  auto meta = Upload("/api/module/v1/persistent-storage", "s.txt", "copy me");
  std::string rel = meta["relative_path"];
  auto r =
      test_http::Do({.method = "POST", .url = Url("/api/module/v1/storage/save-to-bucket/" + rel)});
  ASSERT_EQ(r.status, 200) << r.body;
  auto copy = json::parse(r.body);
  // The copy needs a path of its own; an answer that merely described the source again would pass
  // the content check below.
  EXPECT_NE(copy["relative_path"], rel);
  EXPECT_EQ(instance_->ReadStored(copy["relative_path"]), "copy me");
}

TEST_F(HttpApiTest, UnpacksAnUploadedZipIntoADirectory) {
  std::string zip_path = instance_->dir() + "/upload.zip";
  std::string cmd =
      "python3 -c \"import zipfile; z = zipfile.ZipFile('" + zip_path +
      "', 'w'); z.writestr('a.txt', 'alpha'); z.writestr('sub/b.txt', 'beta'); z.close()\"";
  // The archive is built by python3, which must be on the PATH of the machine running the tests.
  // One entry sits in a subdirectory, so that unpacking has to keep nested names.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = test_http::Do(
      {.method = "PUT",
       .url = Url("/api/module/v1/persistent-storage"),
       .form = {FormPart{.name = "file", .file_name = "pack.zip", .file_path = zip_path}}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string rel = json::parse(r.body)["relative_path"];
  auto unpacked =
      test_http::Do({.method = "POST", .url = Url("/api/module/v1/storage/unpack/" + rel)});
  ASSERT_EQ(unpacked.status, 200) << unpacked.body;
  auto dir = json::parse(unpacked.body);
  EXPECT_EQ(dir["is_directory"], true);
  EXPECT_EQ(instance_->ReadStored(dir["relative_path"].get<std::string>() + "/sub/b.txt"), "beta");
  EXPECT_EQ(instance_->ReadStored(dir["relative_path"].get<std::string>() + "/a.txt"), "alpha");
}

TEST_F(HttpApiTest, AnswersHealthChecksAndRouterEdgesAndLogsRequests) {
  auto health = test_http::Get(Url("/api/health-check"));
  EXPECT_EQ(health.status, 200);
  // The version is a literal here, so it has to change together with the one the service reports.
  EXPECT_EQ(health.body, R"({"version":"1.20.2","success":1})");

  auto missing = test_http::Get(Url("/no/such/route"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  // A known path with an unsupported method is 404 as well, not 405.
  EXPECT_EQ(test_http::Do({.method = "PATCH", .url = Url("/api/health-check")}).status, 404);

  auto redirect = test_http::Get(Url("/api/health-check/"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.Get("Location"), "/api/health-check");
  // A PUT is redirected with 307 where the GET above got 301: 307 obliges a client to repeat the
  // same method and body.
  auto temporary =
      test_http::Do({.method = "PUT", .url = Url("/api/module/v1/storage/"), .body = "x"});
  EXPECT_EQ(temporary.status, 307);

  tools::types::AuthenticationInfo who{42, "alice", false};
  test_http::Do({.url = Url("/api/v1/storage-meta/nobucket/x.txt?zip=true"),
                 .headers = {{"Authentication", who.ToBase64()}, {"traceparent", kTraceparent}}});
  std::string out;
  // The log record may show up after the answer has arrived, so the output is polled up to 50
  // times, 100 ms apart, for about five seconds. The query string marks the record of this
  // request.
  for (int i = 0; i < 50; ++i) {
    out = instance_->Output();
    if (out.find("x.txt?zip=true") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::smatch line;
  // The [^\n]* on both sides stretches the match to exactly one line, so the trace and user ids
  // checked below must belong to this same record.
  ASSERT_TRUE(std::regex_search(
      out, line,
      std::regex(
          R"([^\n]*incoming request \| StatusCode=404 \| Method=GET \| Path=/api/v1/storage-meta/nobucket/x\.txt\?zip=true[^\n]*)")))
      << out;
  EXPECT_NE(line.str().find("traceId=4bf92f3577b34da6a3ce929d0e0e4736"), std::string::npos)
      << line.str();
  EXPECT_NE(line.str().find("userId=42"), std::string::npos) << line.str();
  // The health check requests, including the PATCH and the one with a trailing slash, were sent
  // before the request whose record was waited for. Their absence is thus not just a matter of
  // looking too early.
  EXPECT_EQ(out.find("Path=/api/health-check"), std::string::npos)
      << "health checks are not logged";
}

TEST_F(HttpApiTest, CountsRequestsInTheMetricsExposition) {
  auto count = [] {
    auto body = test_http::Get(Url("/metrics_v2")).body;
    std::smatch m;
    std::regex sample(
        R"re(http_requests_total\{code="200",method="get",path="/api/health-check",service="file-storage"\} (\d+))re");
    // A missing sample counts as 0, so the test also works when no health check has been counted
    // yet.
    return std::regex_search(body, m, sample) ? std::stoi(m[1]) : 0;
  };
  int before = count();
  test_http::Get(Url("/api/health-check"));
  // Reading /metrics_v2 falls under another path label and does not disturb the count. An exact
  // step of one does require that nothing else calls the health check between the two readings.
  EXPECT_EQ(count(), before + 1);
}

TEST_F(HttpApiTest, ServesTheApiDescription) {
  auto doc = test_http::Get(Url("/swagger/doc.json"));
  ASSERT_EQ(doc.status, 200);
  auto parsed = json::parse(doc.body);
  EXPECT_EQ(parsed["swagger"], "2.0");
  EXPECT_EQ(parsed["basePath"], "/proxy/file-storage");
  // The sizes are exact, so adding a path or a definition to the description means updating these
  // numbers.
  EXPECT_EQ(parsed["paths"].size(), 2u);
  EXPECT_EQ(parsed["definitions"].size(), 4u);
  auto page = test_http::Get(Url("/swagger/index.html"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(HttpServerLifecycleTest, StopsOnSigtermThroughTheHttpServerHook) {
  FS_REQUIRE_POSTGRES();
  // Stopping ends the process, so this test starts its own instance instead of using the shared
  // one of HttpApiTest.
  ServiceInstance instance;
  ASSERT_TRUE(instance.ready()) << instance.Output();
  auto outcome = instance.Stop(SIGTERM);
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  // The quotes around HTTPServer may be preceded by a backslash, so the pattern fits both plain
  // and escaped log output.
  EXPECT_TRUE(std::regex_search(
      outcome.out,
      std::regex(
          R"(registered hook finished termination in \S+ \(out of maximum 10s\) for component: \\?"HTTPServer\\?" \(order: 1\))")))
      << outcome.out;
  // This record is expected on an orderly stop too: closing the server makes the listen call
  // return with "Server closed".
  EXPECT_NE(outcome.out.find("cmd - startServer ListenAndServe failed: http: Server closed"),
            std::string::npos);
  // The process returns from main: the service tasks have ended (the cleanup loop included) and
  // the components are destroyed before the last record, and nothing leaks at exit.
  const std::size_t hook = outcome.out.find("registered hook finished termination in");
  const std::size_t cleanup = outcome.out.find("ClearTmpJob stopped");
  const std::size_t torn_down = outcome.out.find("service stopped, components torn down");
  // Only this position needs its own check. npos is the largest value, so a missing hook or
  // cleanup record fails the comparisons below, whereas a missing final record would let them
  // pass.
  ASSERT_NE(torn_down, std::string::npos) << outcome.out;
  EXPECT_LT(hook, torn_down);
  EXPECT_LT(cleanup, torn_down);
  EXPECT_EQ(outcome.err.find("LeakSanitizer"), std::string::npos) << outcome.err;
}

TEST(HttpServerLifecycleTest, APortInUseEndsTheServiceThroughTheStopSequence) {
  FS_REQUIRE_POSTGRES();
  ServiceInstance first;
  ASSERT_TRUE(first.ready()) << first.Output();
  // `first` stays alive and holds the port until `second` has ended. No readiness is asserted for
  // `second`, since it is expected to exit by itself, and Wait collects its outcome without
  // sending a signal.
  ServiceInstance second({}, first.port());
  auto outcome = second.Wait();
  // Failing to bind still leads to exit status 0, because the service leaves through its normal
  // stop sequence. The log record checked next is what tells this case apart.
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("cmd - startServer ListenAndServe failed: listen tcp 127.0.0.1:" +
                             std::to_string(first.port()) + ": bind: Address already in use"),
            std::string::npos)
      << outcome.out;
}

}  // namespace
