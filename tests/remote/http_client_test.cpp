// The outbound HTTP client against a recording stand-in: the request log and its skip table,
// response bodies, trace propagation, and requests bounded by the caller's context.
#include "tools/remote/http_client.hpp"

#include <gtest/gtest.h>

#include "src/di/remote_clients.hpp"
#include "tests/remote/captured_log.hpp"
#include "tests/remote/fake_service.hpp"
#include "tools/tracing/trace_context.hpp"

namespace {

using namespace tools::remote;
using test_remote::Answer;
using test_remote::CapturedLog;
using test_remote::FakeService;
using test_remote::Received;

constexpr std::string_view kHeartbeatPath = "/api/module/v1/discovery/file-storage";

// The service's client with its request log written to `log`.
std::unique_ptr<HTTPClientService> ServiceClient(const CapturedLog& log, bool with_response) {
  // The two skip lists differ by status: a path under OKStatus is left out of the log only when
  // the answer is a success, one under AllStatuses whatever the answer. The paths are given
  // without a query.
  return NewHTTPClientService(
      {WithLogger({.Logger = log.logger(),
                   .Formatter = file_storage::di::OutgoingRequestFormatter,
                   .Skip = {.OKStatus = {std::string(kHeartbeatPath)}, .AllStatuses = {"/quiet"}},
                   .WithResponse = with_response}),
       WithTraceInjection()});
}

TEST(HttpClient, TheSkipTableMatchesThePathOnlyAndTheStatus) {
  FakeService peer;
  // The query picks the status, so a case can ask for a 404 without changing the path that the
  // skip table sees.
  peer.SetResponder([](const Received& r) {
    return Answer{r.query == "fail=1" ? 404 : 200, R"({"ok":true})"};
  });
  CapturedLog log;
  auto client = ServiceClient(log, false);
  const auto ctx = tools::Context::Background();

  struct Case {
    std::string method;
    std::string path_and_query;
    bool logged;
    std::string status;
  };
  // The heartbeat path is silent on 200 but logged on 404, so a failing heartbeat still shows up.
  // "/quiet?fail=1" stays silent although it carries a query and fails, which shows that the query
  // takes no part in the match.
  const std::vector<Case> cases = {
      {"PUT", std::string(kHeartbeatPath), false, ""},
      {"PUT", std::string(kHeartbeatPath) + "?fail=1", true, "404"},
      {"GET", "/quiet?fail=1", false, ""},
      {"GET", "/quiet", false, ""},
      {"GET", "/other?a=1&b=2", true, "200"},
  };
  for (const Case& c : cases) {
    // The log keeps growing across the cases, so each one compares with the count just before its
    // own request: one more line if logged, the same number if skipped.
    const std::size_t before = log.lines().size();
    auto answer = client->GetClient().Do(NewRequest(ctx, c.method, peer.url() + c.path_and_query));
    ASSERT_TRUE(answer.ok()) << answer.error().Text();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), before + (c.logged ? 1 : 0)) << c.path_and_query;
    if (!c.logged)
      continue;
    const std::string& line = lines.back();
    // A 404 is logged at info level too; the level does not follow the status.
    EXPECT_NE(line.find("logLevel=info"), std::string::npos) << line;
    // The logged URL keeps its query, although the skip table ignores it. The check stops at
    // "Duration=" because the time differs from run to run.
    EXPECT_NE(line.find("message=\"outgoing request | StatusCode=" + c.status + " | Method=" +
                        c.method + " | URL=" + peer.url() + c.path_and_query + " | Duration="),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("ResponseBody"), std::string::npos) << line;
  }
}

TEST(HttpClient, WithResponseLogsTheBodyAndTheCallerStillReadsIt) {
  FakeService peer;
  CapturedLog log;
  auto client = ServiceClient(log, true);
  peer.SetResponder([](const Received& r) {
    return Answer{200, r.path == "/empty" ? "" : R"({"id":7})"};
  });
  auto answer =
      client->GetClient().Do(NewRequest(tools::Context::Background(), "GET", peer.url() + "/json"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->body, R"({"id":7})");
  EXPECT_EQ(answer->status, "200 OK");
  // The log record escapes quotes inside its message, so the body {"id":7} appears there as
  // {\"id\":7}. The closing quote in the pattern shows that the body ends the message.
  ASSERT_EQ(log.With("| ResponseBody={\\\"id\\\":7}\"").size(), 1u) << log.lines().back();

  ASSERT_TRUE(client->GetClient()
                  .Do(NewRequest(tools::Context::Background(), "GET", peer.url() + "/empty"))
                  .ok());
  // An empty body adds no ResponseBody part at all, even with response logging switched on.
  EXPECT_EQ(log.lines().back().find("ResponseBody"), std::string::npos) << log.lines().back();
}

TEST(HttpClient, NoAnswerIsAnErrorAndIsNotLogged) {
  CapturedLog log;
  auto client = ServiceClient(log, false);
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails at
  // once and there is no status to log.
  auto refused = client->GetClient().Do(
      NewRequest(tools::Context::Background(), "GET", "http://127.0.0.1:1/nothing"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text().rfind("tools logger NewTransport RoundTrip failed: ", 0), 0u)
      << refused.error().Text();
  EXPECT_TRUE(log.lines().empty());
}

TEST(HttpClient, TheCallersTraceTravelsInTheHeadersAndTheLogRecord) {
  FakeService peer;
  CapturedLog log;
  auto client = ServiceClient(log, false);
  tools::tracing::Baggage baggage;
  ASSERT_TRUE(baggage.Set("tenant", "t1"));
  const tools::Context ctx = tools::tracing::WithBaggage(
      tools::tracing::StartRootSpan(tools::Context::Background(), "incoming"), baggage);
  const std::string trace = tools::tracing::TraceIdHexFromContext(ctx);

  ASSERT_TRUE(client->GetClient().Do(NewRequest(ctx, "GET", peer.url() + "/traced")).ok());
  const Received got = peer.Requests().at(0);
  const std::string traceparent = got.headers.Get("traceparent");
  // A W3C traceparent is version, trace id, parent id and flags joined by dashes: 2 + 1 + 32 + 1 +
  // 16 + 1 + 2 = 55 characters. The trace id therefore starts at offset 3 and the parent id at 36.
  ASSERT_EQ(traceparent.size(), 55u) << traceparent;
  EXPECT_EQ(traceparent.substr(3, 32), trace);
  // The client's own span, a child of the caller's.
  EXPECT_NE(traceparent.substr(36, 16),
            tools::tracing::SpanIdHex(tools::tracing::SpanFromContext(ctx)->span_id));
  EXPECT_EQ(got.headers.Get("baggage"), "tenant=t1");
  // The log record carries the same trace id as the header, so the two can be matched up.
  EXPECT_EQ(log.With("traceId=" + trace).size(), 1u);
}

TEST(HttpClient, ASilentPeerHoldsTheCallerOnlyUntilItsContextEnds) {
  FakeService peer;
  // The five minutes far exceed both waits below, so the client can only return because its
  // context ended. The test does not sit them out: destroying the peer ends the delay early.
  peer.SetResponder([](const Received&) {
    return Answer{.status = 200, .body = "{}", .delay = std::chrono::minutes(5)};
  });
  CapturedLog log;
  auto client = ServiceClient(log, false);

  auto [deadline_ctx, cancel] =
      tools::WithTimeout(tools::Context::Background(), std::chrono::milliseconds(300));
  auto late = client->GetClient().Do(NewRequest(deadline_ctx, "GET", peer.url() + "/slow"));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(tools::IsContextEnded(late.error())) << late.error().Text();
  EXPECT_NE(late.error().Text().find("context deadline exceeded"), std::string::npos);

  auto [cancel_ctx, stop] = tools::WithCancel(tools::Context::Background());
  // Cancelling waits until the peer has recorded the request, so the call is ended in flight and
  // not before it was sent. The peer records before it starts its delay, which is why WaitFor can
  // succeed while the answer is still held back.
  std::thread canceller([&, stop = stop] {
    ASSERT_TRUE(peer.WaitFor("GET", "/cancelled", 1));
    stop();
  });
  auto cancelled = client->GetClient().Do(NewRequest(cancel_ctx, "GET", peer.url() + "/cancelled"));
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_NE(cancelled.error().Text().find("context canceled"), std::string::npos)
      << cancelled.error().Text();
}

TEST(HttpClient, ConnectionsAreReusedAndCookiesNeverSent) {
  FakeService peer;
  // The cookie's Path=/ covers "/c", so a client that kept cookies would send this one back from
  // the second request on.
  peer.SetResponder([](const Received&) {
    return Answer{.status = 200, .body = "{}", .headers = {{"Set-Cookie", "session=abc; Path=/"}}};
  });
  auto client = NewHTTPClientService({});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client->GetClient()
                    .Do(NewRequest(tools::Context::Background(), "GET", peer.url() + "/c"))
                    .ok());
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const Received& r : requests) {
    EXPECT_FALSE(r.headers.Has("Cookie"));
    // The address includes the client's port, which a new connection would normally change. Equal
    // values across the three requests therefore show that one connection was reused.
    EXPECT_EQ(r.remote_addr, requests.front().remote_addr);
  }
}

}  // namespace
