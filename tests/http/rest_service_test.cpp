/*
 * Sends HTTP requests to small routes that bind a request record through the REST service and
 * answer with the bound fields or with the service's error body. A route stops at its first failed
 * bind and lets ResponseError write the reply. The fixture sets up log capture, tracing and
 * routes, then starts the server; the tests compare status and body, often as exact JSON, so key
 * order and letter case count. One test also reads the captured log.
 */
#include "src/api/http/rest_service/rest_service.hpp"

#include <gtest/gtest.h>

#include "src/api/http/storage/requests.hpp"
#include "tests/http/test_client.hpp"
#include "tests/http/test_server.hpp"
#include "tests/logging/log_capture.hpp"
#include "tools/errors/service_error.hpp"
#include "tools/http/middleware/tracing.hpp"
#include "tools/http/router.hpp"
#include "tools/logging/system_logger.hpp"

namespace {

using file_storage::api::http::Binding;
using file_storage::api::http::NewRestService;
using tools::http::Exchange;
namespace storage = file_storage::api::http::storage;

constexpr const char* kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Each route binds one record and answers what it got, or the error body.
class RestServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::logging::DefaultSystemLogger().logger().AddOutput(log_);
    router_.Use(tools::http::middleware::Tracing());
    router_.PUT("/tmp", {[this](Exchange& ex) {
                  storage::RequestPutFileTmp form;
                  if (auto s = rest_->Bind(ex, form, Binding::kMultipart); !s.ok())
                    return rest_->ResponseError(ex, s.error());
                  ex.String(200, form.Put.File->Filename() + " " +
                                     std::to_string(form.TimeToLiveNanoseconds));
                }});
    router_.PUT("/permanent", {[this](Exchange& ex) {
                  storage::RequestPutFile form;
                  if (auto s = rest_->Bind(ex, form, Binding::kMultipart); !s.ok())
                    return rest_->ResponseError(ex, s.error());
                  ex.String(200, form.File->Filename());
                }});
    router_.POST("/temporary/*relative_path", {[this](Exchange& ex) {
                   storage::RequestURIFilePath uri;
                   if (auto s = rest_->BindUri(ex, uri); !s.ok())
                     return rest_->ResponseError(ex, s.error());
                   storage::RequestMakeTemporary body;
                   if (auto s = rest_->Bind(ex, body, Binding::kJSON); !s.ok())
                     return rest_->ResponseError(ex, s.error());
                   ex.String(200,
                             uri.RelativePath + " " + std::to_string(body.TimeToLiveNanoseconds));
                 }});
    router_.POST("/move", {[this](Exchange& ex) {
                   storage::RequestMoveToStatic body;
                   if (auto s = rest_->Bind(ex, body, Binding::kJSON); !s.ok())
                     return rest_->ResponseError(ex, s.error());
                   ex.String(200, body.BucketName + "/" + body.FileName);
                 }});
    // X-Kind picks the error: plain has no service error inside, source is a not-found error that
    // carries another error, and anything else is a bare not-found. The last two are wrapped
    // twice, so ResponseError has to look through the layers.
    router_.GET("/fail", {[this](Exchange& ex) {
                  tools::Error plain("disk on fire");
                  std::string kind = ex.request().Header().Get("X-Kind");
                  if (kind == "plain")
                    return rest_->ResponseError(ex, tools::Wrap(plain, "outer"));
                  auto not_found = tools::MakeError(tools::NotFoundError("fileInfo not found"));
                  if (kind == "source")
                    not_found = tools::MakeError(tools::NotFoundError("fileInfo not found", plain));
                  rest_->ResponseError(
                      ex, tools::Wrap(tools::Wrap(not_found, "layer one"), "layer two"));
                }});
    // Started last, when the routes are in place.
    server_ = std::make_unique<test_http::RunningServer>(
        [this](tools::http::Request& r, tools::http::ResponseWriter& w) {
          router_.ServeHTTP(r, w);
        });
  }
  // The default logger outlives the fixture; without this, the collector of a finished test would
  // go on receiving records.
  void TearDown() override { tools::logging::DefaultSystemLogger().logger().ClearOutputs(); }

  std::shared_ptr<tools::logging::testing::CollectingOutput> log_ =
      std::make_shared<tools::logging::testing::CollectingOutput>();
  std::shared_ptr<file_storage::api::http::Service> rest_ = NewRestService();
  tools::http::Router router_;
  // Declared last so that it is destroyed first, while the router its handler uses still exists.
  std::unique_ptr<test_http::RunningServer> server_;
};

TEST_F(RestServiceTest, BindsMultipartFormsWithPresetAndEmptyAndBadNumbers) {
  using test_http::FormPart;
  auto put = [&](std::string path, std::vector<FormPart> parts) {
    return test_http::Do({.method = "PUT", .url = server_->url() + path, .form = parts});
  };
  FormPart file{.name = "file", .value = "abc", .file_name = "dir/sub/a.txt", .is_file = true};
  // With no time sent, the record keeps its preset of 7200000000000 ns, which is two hours. A
  // field that is sent but empty counts as 0 and replaces the preset.
  auto r = put("/tmp", {file});
  EXPECT_EQ(r.body, "a.txt 7200000000000");
  r = put("/tmp", {file, FormPart{.name = "time_to_live_nanoseconds", .value = "60000000000"}});
  EXPECT_EQ(r.body, "a.txt 60000000000");
  r = put("/tmp", {file, FormPart{.name = "time_to_live_nanoseconds", .value = ""}});
  EXPECT_EQ(r.body, "a.txt 0");
  r = put("/tmp", {file, FormPart{.name = "time_to_live_nanoseconds", .value = "abc"}});
  EXPECT_EQ(r.status, 500);
  // A failed number conversion isn't answered as a validation error: it gives the general 500
  // body, whose keys are spelled differently (Title, HttpCode) and which has no trace ID.
  EXPECT_EQ(
      r.body,
      R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})");
}

// The key follows the nesting of the record: for /tmp the file sits in an inner record, hence the
// prefix, and for /permanent at the top level. The unrelated value keeps the form well formed, so
// that it lacks just the file.
TEST_F(RestServiceTest, NamesMissingFilePartsByTheirRecordPath) {
  using test_http::FormPart;
  FormPart other{.name = "other", .value = "x"};
  auto tmp = test_http::Do({.method = "PUT", .url = server_->url() + "/tmp", .form = {other}});
  EXPECT_EQ(tmp.status, 400);
  EXPECT_NE(tmp.body.find(R"("errors":{"RequestPutFile.file":{"key":"required","condition":""}})"),
            std::string::npos)
      << tmp.body;
  auto perm =
      test_http::Do({.method = "PUT", .url = server_->url() + "/permanent", .form = {other}});
  EXPECT_EQ(perm.status, 400);
  EXPECT_NE(perm.body.find(R"("errors":{"file":{"key":"required","condition":""}})"),
            std::string::npos)
      << perm.body;
}

TEST_F(RestServiceTest, BindsJsonByCaseInsensitiveNameAndRejectsEmptyOrMalformedBodies) {
  // Letter case is ignored when a key is matched, but underscores aren't: time_to_live_nanoseconds
  // matches no field, is skipped without an error and leaves 0. The number has to be a JSON
  // integer, so 1.5 and a quoted 5 fail. The last body is valid JSON after its spaces, so its size
  // alone makes it fail.
  struct Case {
    std::string body;
    long status;
    std::string answer;
  } cases[] = {
      {R"({"timeToLiveNanoseconds": 5000000000})", 200, "bucket1/a.txt 5000000000"},
      {R"({"time_to_live_nanoseconds": 5000000000})", 200, "bucket1/a.txt 0"},
      {R"({"TimeToLiveNanoseconds": 1.5})", 500, ""},
      {R"({"TimeToLiveNanoseconds": "5"})", 500, ""},
      {"", 500, ""},
      {"{", 500, ""},
      // Request records are small: a body past 1 MiB is refused, not held in memory.
      {std::string(tools::http::kMaxJSONBodyBytes, ' ') + R"({"timeToLiveNanoseconds": 5})", 500,
       ""},
  };
  for (const auto& c : cases) {
    auto r = test_http::Do(
        {.method = "POST", .url = server_->url() + "/temporary//bucket1/a.txt", .body = c.body});
    EXPECT_EQ(r.status, c.status) << c.body;
    // The failing rows leave their answer empty, since just the status is checked for them.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
}

TEST_F(RestServiceTest, AnswersValidationFailuresWithFieldErrorsAndTraceId) {
  auto r = test_http::Do({.method = "POST",
                          .url = server_->url() + "/move",
                          .headers = {{"traceparent", kTraceparent}},
                          .body = "{}"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The trace ID is the second field of the traceparent header sent above. Both missing names are
  // reported together, not just the first.
  EXPECT_EQ(
      r.body,
      R"({"code":"validation error","httpCode":400,"title":"Validation request error","message":"validation error","errors":{"bucket_name":{"key":"required","condition":""},"file_name":{"key":"required","condition":""}},"traceID":"4bf92f3577b34da6a3ce929d0e0e4736"})");
  r = test_http::Do(
      {.method = "POST", .url = server_->url() + "/move", .body = R"({"bucket_name":"themes"})"});
  EXPECT_NE(r.body.find(R"("errors":{"file_name":{"key":"required","condition":""}})"),
            std::string::npos);
}

TEST_F(RestServiceTest, FindsTheServiceErrorThroughWrappingAndLogsTwoErrorRecords) {
  auto r =
      test_http::Do({.url = server_->url() + "/fail", .headers = {{"traceparent", kTraceparent}}});
  EXPECT_EQ(r.status, 404);
  // The message is the service error's own, without the text of the two wrapping layers.
  EXPECT_EQ(
      r.body,
      R"({"code":"not found","httpCode":404,"title":"Not found","message":"fileInfo not found","traceID":"4bf92f3577b34da6a3ce929d0e0e4736"})");
  r = test_http::Do({.url = server_->url() + "/fail", .headers = {{"X-Kind", "source"}}});
  // Without an incoming trace the request runs in a new one.
  EXPECT_EQ(
      r.body.substr(0, r.body.find("\"traceID\"")),
      R"({"code":"not found","httpCode":404,"title":"Not found","message":"fileInfo not found","error":"disk on fire",)");
  // The new trace ID can't be predicted, so its length is checked: 11 characters of key and
  // opening quote, 32 of ID, then the closing quote and brace, 45 in total.
  EXPECT_EQ(r.body.size() - r.body.find("\"traceID\""),
            std::string_view(R"("traceID":")").size() + 32 + 2);
  // Counting from here leaves out what earlier requests logged. The two records that follow belong
  // to the plain failure and must both be written by the time its reply has arrived.
  auto before = log_->lines().size();
  r = test_http::Do({.url = server_->url() + "/fail", .headers = {{"X-Kind", "plain"}}});
  EXPECT_EQ(r.status, 500);
  auto lines = log_->lines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_NE(lines[before].find("logLevel=error"), std::string::npos);
  EXPECT_NE(lines[before].find("outer: disk on fire"), std::string::npos) << lines[before];
  EXPECT_NE(lines[before + 1].find("rest-service ResponseError: outer: disk on fire"),
            std::string::npos)
      << lines[before + 1];
}

}  // namespace
