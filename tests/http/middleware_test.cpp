/*
 * Sends requests through a running HTTP server to check the tracing, request log, recovery and
 * authentication middlewares by the replies, log lines and context values they produce. Served
 * puts the first three on one router, in an order that lets the log see the trace and the final
 * status, and collects log lines and recovery reports for the tests to read after the replies. The
 * second tracing test and the first authentication test build smaller routers of their own. The
 * remaining authentication tests call the context readers and the base64 decoder directly, without
 * a server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/http/test_client.hpp"
#include "tests/http/test_server.hpp"
#include "tests/logging/log_capture.hpp"
#include "tools/http/middleware/authentication.hpp"
#include "tools/http/middleware/body_writer.hpp"
#include "tools/http/middleware/recovery.hpp"
#include "tools/http/middleware/request_log.hpp"
#include "tools/http/middleware/tracing.hpp"
#include "tools/http/router.hpp"
#include "tools/tracing/trace_context.hpp"

namespace {

using tools::http::Exchange;
using tools::http::Router;
namespace mw = tools::http::middleware;

// The 32 hex digits after the version are the trace ID that the tests expect to find in log lines
// and contexts.
constexpr const char* kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Formats the message the log tests search for. The error and body parts appear only when they are
// not empty, so a plain request gives just "req 200 GET /ok".
std::string Line(const mw::LogParams& p) {
  std::string line = "req " + std::to_string(p.StatusCode) + " " + p.Method + " " + p.Path;
  if (!p.ErrorMessage.empty())
    line += " | Error=" + p.ErrorMessage;
  if (!p.ResponseBody.empty())
    line += " | Body=" + p.ResponseBody;
  return line;
}

// The routes and the server capture `this`, so an instance has to stay where it was built. The
// server is declared last, which makes it start after the router it uses and be destroyed before
// it.
struct Served {
  Router router;
  std::shared_ptr<tools::logging::testing::CollectingOutput> out =
      std::make_shared<tools::logging::testing::CollectingOutput>();
  tools::logging::SystemLogger logger = tools::logging::New();
  std::vector<std::string> reports;
  std::unique_ptr<test_http::RunningServer> server;

  explicit Served(bool with_response) {
    logger.logger().AddOutput(out);
    // The order matters. Tracing runs first so that log lines can carry the trace ID, and the log
    // surrounds recovery so that a throwing handler is logged with its 500.
    router.Use(mw::Tracing());
    router.Use(mw::SystemLog({.Logger = logger,
                              .Formatter = Line,
                              .SkipPaths = {"/quiet"},
                              .WithResponse = with_response}));
    // Each report arrives as a view and is copied into a string, so it can still be read after the
    // callback returns.
    router.Use(mw::CustomRecoveryWithWriter(
        [this](std::string_view report) { reports.emplace_back(report); },
        [](Exchange& ex, const std::string&) {
          ex.JSON(500, R"({"Message":"internal server error"})");
          ex.Abort();
        }));
    router.GET("/ok", {[](Exchange& ex) { ex.JSON(200, R"({"a":1})"); }});
    router.GET("/quiet", {[](Exchange& ex) { ex.String(200, "q"); }});
    router.GET("/fails", {[](Exchange&) -> void { throw std::runtime_error("handler broke"); }});
    // Records two errors but still answers 204, so the log level can be told apart from the
    // status.
    router.GET("/records", {[](Exchange& ex) {
                 ex.AddError(tools::Error("first"));
                 ex.AddError(tools::Error("second"), "meta");
                 ex.Status(204);
               }});
    // Writes half of the body through each writer method, because the log captures only one of
    // them.
    router.GET("/direct", {[](Exchange& ex) {
                 (void)ex.writer().Write("seen");
                 (void)ex.writer().WriteString("+unseen");
               }});
    server = std::make_unique<test_http::RunningServer>(
        [this](tools::http::Request& r, tools::http::ResponseWriter& w) {
          router.ServeHTTP(r, w);
        });
  }
};

TEST(RequestLogTest, WritesOneLinePerRequestWithQueryTraceAndErrors) {
  Served s(false);
  test_http::Do(
      {.url = s.server->url() + "/ok?zip=true&x=%20", .headers = {{"traceparent", kTraceparent}}});
  test_http::Get(s.server->url() + "/quiet");
  test_http::Get(s.server->url() + "/records");
  test_http::Get(s.server->url() + "/missing");
  auto lines = s.out->lines();
  // Four requests give three lines, since /quiet is on the skip list. The indexes below therefore
  // stand for /ok, /records and /missing.
  ASSERT_EQ(lines.size(), 3u);
  // The query is logged as it was sent, with %20 left undecoded.
  EXPECT_NE(lines[0].find("message=\"req 200 GET /ok?zip=true&x=%20\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("logLevel=info"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("traceId=4bf92f3577b34da6a3ce929d0e0e4736"), std::string::npos)
      << lines[0];
  // The recorded errors raise the level to error even though the status is 204.
  EXPECT_NE(lines[1].find("logLevel=error"), std::string::npos) << lines[1];
  // The doubled backslashes match a literal backslash and n: line breaks in the error text are
  // escaped, so the record stays on one line.
  EXPECT_NE(
      lines[1].find(
          "req 204 GET /records | Error=Error #01: first\\nError #02: second\\n     Meta: meta\\n"),
      std::string::npos)
      << lines[1];
  // A path without a route still passes through the router's middlewares and is logged.
  EXPECT_NE(lines[2].find("req 404 GET /missing"), std::string::npos) << lines[2];
}

TEST(TracingTest, RequestsWithoutTraceHeadersGetATraceOfTheirOwn) {
  Router router;
  router.Use(mw::Tracing());
  std::mutex mu;
  std::vector<std::string> traces;
  router.GET("/trace", {[&](Exchange& ex) {
               std::lock_guard lock(mu);
               traces.push_back(tools::tracing::TraceIdHexFromContext(ex.context()));
               ex.String(200, "ok");
             }});
  // Like `run`: the server's context carries the process's own span and its cancellation.
  auto [service, stop] =
      tools::WithCancel(tools::tracing::StartSpan(tools::Context::Background(), "service"));
  std::string service_trace = tools::tracing::TraceIdHexFromContext(service);
  std::atomic<bool> cancelled_with_service = false;
  router.GET("/wait", {[&](Exchange& ex) {
               // WaitFor returning false is taken as the context having ended early. The ten
               // seconds only bound the test if cancellation never arrives.
               cancelled_with_service = ex.context().WaitFor(std::chrono::seconds(10)) == false;
               ex.String(200, "done");
             }});
  test_http::RunningServer server(
      [&](tools::http::Request& r, tools::http::ResponseWriter& w) { router.ServeHTTP(r, w); });
  // Set before the first request, so that every request context here derives from the service's.
  server.server().SetBaseContext(service);

  test_http::Get(server.url() + "/trace");
  test_http::Get(server.url() + "/trace");
  test_http::Do({.url = server.url() + "/trace", .headers = {{"traceparent", kTraceparent}}});
  ASSERT_EQ(traces.size(), 3u);
  // Without a traceparent a request must not join the trace of the service's own span, nor share
  // one with another request. All zeros would mean that no trace was started at all.
  EXPECT_NE(traces[0], service_trace);
  EXPECT_NE(traces[1], service_trace);
  EXPECT_NE(traces[0], traces[1]);
  EXPECT_NE(traces[0], std::string(32, '0'));
  // A trace sent by the caller is continued under the same ID.
  EXPECT_EQ(traces[2], "4bf92f3577b34da6a3ce929d0e0e4736");

  // The request context still ends when the service's context does.
  std::thread waiting([&] { test_http::Get(server.url() + "/wait"); });
  stop();
  // The handler sets the flag only once its wait is over, so the request has to finish before the
  // flag is checked.
  waiting.join();
  EXPECT_TRUE(cancelled_with_service);
}

TEST(RequestLogTest, CapturesBodiesWrittenThroughWriteOnly) {
  Served s(true);
  EXPECT_EQ(test_http::Get(s.server->url() + "/direct").body, "seen+unseen");
  test_http::Get(s.server->url() + "/ok");
  auto lines = s.out->lines();
  ASSERT_EQ(lines.size(), 2u);
  // The closing quote right after "seen" shows that the captured body ends there, although the
  // client received "seen+unseen".
  EXPECT_NE(lines[0].find("| Body=seen\""), std::string::npos) << lines[0];
  // In the raw string the backslashes are literal: the log escapes the quotes of the JSON body.
  EXPECT_NE(lines[1].find(R"(| Body={\"a\":1})"), std::string::npos) << lines[1];
}

TEST(RecoveryTest, AnswersAFailedHandlerWith500AndKeepsServing) {
  Served s(false);
  auto r = test_http::Get(s.server->url() + "/fails");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"Message":"internal server error"})");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  ASSERT_EQ(s.reports.size(), 1u);
  EXPECT_NE(s.reports[0].find("handler broke"), std::string::npos);
  // A second request on the same server shows that the exception did not end it, and it accounts
  // for the second log line.
  EXPECT_EQ(test_http::Get(s.server->url() + "/ok").status, 200);
  auto lines = s.out->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("req 500 GET /fails"), std::string::npos) << lines[0];
}

TEST(AuthenticationTest, DecodesTheHeaderIntoTheRequestStoreAndContext) {
  Router router;
  mw::AuthenticationMiddleware auth;
  // The middleware runs as the first handler of the route, and the next one reports what it left
  // behind. For the valid header that is "5/u/stored/" followed by the base64 text.
  router.GET("/who", {[&auth](Exchange& ex) { auth.Handle(ex); },
                      [](Exchange& ex) {
                        auto info = mw::MustGetAuthenticatedInfo(ex.context());
                        bool stored = ex.GetAs<tools::types::AuthenticationInfo>(
                                          "authenticationInfo") != nullptr;
                        ex.String(200, info ? std::to_string(info->Id) + "/" + info->Username +
                                                  "/" + (stored ? "stored" : "lost") + "/" +
                                                  mw::MustGetAuthenticatedInfoAsBase64(ex.context())
                                            : "none");
                      }});
  test_http::RunningServer server(
      [&](tools::http::Request& r, tools::http::ResponseWriter& w) { router.ServeHTTP(r, w); });
  tools::types::AuthenticationInfo info{5, "u", false};
  std::string b64 = info.ToBase64();
  // The cases cover a valid header, an empty one, one that is not base64 and one that decodes to
  // something other than JSON. The bad ones still reach the second handler, which finds no info
  // and answers "none".
  struct Case {
    std::string header, want;
  } cases[] = {
      {b64, "5/u/stored/" + b64},
      {"", "none"},
      {"%%%not-base64", "none"},
      {"bm90IGpzb24=", "none"},  // "not json"
  };
  for (const auto& c : cases) {
    auto r =
        test_http::Do({.url = server.url() + "/who", .headers = {{"Authentication", c.header}}});
    EXPECT_EQ(r.body, c.want) << c.header;
  }
}

TEST(AuthenticationTest, ReadingTheContextFindsNothingOrStopsOnAValueOfAnotherType) {
  tools::Context bare = tools::Context::Background();
  // An absent value is an ordinary result, an empty optional or an empty string, whereas a value
  // of the wrong type ends the process.
  EXPECT_FALSE(mw::MustGetAuthenticatedInfo(bare).has_value());
  EXPECT_EQ(mw::MustGetAuthenticatedInfoAsBase64(bare), "");
  auto stored =
      bare.WithValue("authenticationInfo", tools::types::AuthenticationInfo{7, "u", true});
  EXPECT_EQ(mw::MustGetAuthenticatedInfo(stored)->Id, 7);
  // Same key, but holding a string. The death check runs the call in a child process, and its
  // empty pattern accepts whatever is printed.
  auto wrong = bare.WithValue("authenticationInfo", std::string("7"));
  // The panic record goes to the log outputs, not to standard error.
  EXPECT_DEATH((void)mw::MustGetAuthenticatedInfo(wrong), "");
}

TEST(AuthenticationTest, DecodesStandardBase64AndKeepsWhatPrecedesAnError) {
  EXPECT_EQ(mw::DecodeBase64("eyJpZCI6NX0=").bytes, R"({"id":5})");
  EXPECT_TRUE(mw::DecodeBase64("eyJpZCI6NX0=").ok);
  // Four characters decode to three bytes, so "eyJp" yields the three bytes before the star. The
  // valid characters after the star are not decoded.
  auto partial = mw::DecodeBase64("eyJp*ZCI6");
  EXPECT_FALSE(partial.ok);
  EXPECT_EQ(partial.bytes, R"({"i)");
  // Here two whole groups precede the star, so six bytes are kept.
  partial = mw::DecodeBase64("eyJpZCI6*");
  EXPECT_FALSE(partial.ok);
  EXPECT_EQ(partial.bytes, R"({"id":)");
  // The last group has only two characters and lacks its "==" padding, which the decoder requires.
  EXPECT_FALSE(mw::DecodeBase64("eyJpZA").ok);
}

}  // namespace
