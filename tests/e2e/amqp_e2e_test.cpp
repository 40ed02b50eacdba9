// The storage message API of the real binary, spoken to by an independent AMQP client (Python
// pika) as another platform service would.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/e2e/amqp_client.hpp"
#include "tests/e2e/service_instance.hpp"

namespace file_storage::testing {
namespace {

using nlohmann::json;

// A file that cannot be opened reads as an empty string, so a missing log simply yields no
// matching lines.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log lines of the service that contain every one of `parts`.
std::vector<std::string> LogLines(const ServiceInstance& svc,
                                  const std::vector<std::string>& parts) {
  std::vector<std::string> found;
  std::istringstream in(ReadFile(svc.log_path()));
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts)
      all = all && line.find(p) != std::string::npos;
    if (all)
      found.push_back(line);
  }
  return found;
}

// Gives each test a service process of its own. The exchange and reply queue names are built from
// its port, so 8123 would give "e2e-http-8123" and "replies-8123".
class AmqpE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a broker the tests are skipped, unless FS_REQUIRE_SERVICES is set, which turns the
    // gap into a failure. Either way the test body does not run.
    if (std::getenv("FS_TEST_AMQP_URL") == nullptr) {
      if (std::getenv("FS_REQUIRE_SERVICES") != nullptr)
        FAIL() << "FS_TEST_AMQP_URL is not set";
      GTEST_SKIP() << "no test broker";
    }
    svc_ = std::make_unique<ServiceInstance>();
    ASSERT_TRUE(svc_->ready()) << svc_->Output();
    const std::string port = std::to_string(svc_->port());
    exchange_ = "e2e-http-" + port;
    replies_ = "replies-" + port;
  }

  // Waits until the service consumes, then runs `steps`.
  ClientRun Run(std::vector<json> steps) {
    // The wait must come first, so that no command is sent before the service consumes from the
    // exchange. The steps are taken by value, so the caller's list stays as it was.
    steps.insert(steps.begin(), json{{"wait_consumer", exchange_}});
    return RunAmqpClient(exchange_, replies_, steps);
  }

  // The body is JSON dumped to a string, because a step carries the message payload as text and
  // not as a nested object.
  static json Get(const std::string& path, const std::string& correlation_id) {
    return {{"key", "storage.cmd.get"},
            {"body", json{{"relative_path", path}}.dump()},
            {"correlation_id", correlation_id}};
  }

  // The content type travels with the body because it names the boundary needed to split it.
  static json Put(const MultipartBody& b, const std::string& correlation_id) {
    return {{"key", "storage.cmd.put"},
            {"body", b.body},
            {"content_type", b.content_type},
            {"correlation_id", correlation_id}};
  }

  // Held by pointer because the process is started only after the broker check in SetUp.
  std::unique_ptr<ServiceInstance> svc_;
  std::string exchange_;
  std::string replies_;
};

TEST_F(AmqpE2eTest, CommandsGetOneReplyEachWithTheEnvelopeAndProperties) {
  const std::string trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  json traced_put = Put(FilePart("dir/sub/a.txt", "hello over amqp"), "put-1");
  // The second field of traceparent is the trace id, which the log check below looks for.
  traced_put["headers"] = {{"traceparent", "00-" + trace_id + "-00f067aa0ba902b7-01"}};
  ClientRun run = Run({traced_put, {{"expect", 1}}});
  ASSERT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  const json& put = run.lines[0];
  EXPECT_EQ(put["correlation_id"], "put-1");
  EXPECT_EQ(put["routing_key"], replies_);
  EXPECT_EQ(put["content_type"], "application/json");
  // No delivery mode: replies are transient.
  EXPECT_EQ(put["properties"], (json{"content_type", "correlation_id"}));
  // Member order is part of the wire form.
  const auto ordered = nlohmann::ordered_json::parse(put["body"].get<std::string>());
  // A plain json object sorts its keys and would give error, response, success whatever was sent,
  // so the order is read from an ordered_json.
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "error", "response"}));
  keys.clear();
  for (const auto& [k, v] : ordered["response"].items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"relative_path", "name", "original_name", "bucket_name",
                                            "is_directory", "create_date"}));
  const json body = json::parse(put["body"].get<std::string>());
  ASSERT_EQ(body["success"], true) << body;
  EXPECT_EQ(body["error"], "");
  const json& meta = body["response"];
  EXPECT_EQ(meta["original_name"], "a.txt");
  EXPECT_TRUE(meta["name"].get<std::string>().ends_with(".txt"));
  EXPECT_EQ(meta["is_directory"], false);
  const std::string path = meta["relative_path"];
  // The returned path is relative to the storage root. The later get and delete commands use the
  // same path.
  EXPECT_EQ(ReadFile(svc_->storage_root() + "/" + path), "hello over amqp");
  // The log line follows the answer, in the sender's trace.
  auto acked = LogLines(*svc_, {"message=\"amqp api | ExchangeName=" + exchange_ +
                                    " | RoutingKey=storage.cmd.put | Acked=true \"",
                                "traceId=" + trace_id});
  EXPECT_EQ(acked.size(), 1u) << ReadFile(svc_->log_path());

  // This part has a field name but no filename.
  const MultipartBody nameless{
      "multipart/form-data; boundary=B",
      "--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--B--\r\n"};
  // The expect counts are running totals for this run: six replies for the commands before the
  // delete, then seven with it.
  run = Run({Get(path, "get-ok"),
             Get(path + "-missing", "get-missing"),
             {{"key", "storage.cmd.get"}, {"body", "not json"}, {"correlation_id", "get-bad"}},
             Put({"multipart/form-data", FilePart("a.txt", "x").body}, "put-no-boundary"),
             Put({"multipart/form-data; boundary=B", "--B\r\nbroken"}, "put-malformed"),
             Put(nameless, "put-nameless"),
             // Ten workers take commands at once: the delete goes out once the rest is answered.
             {{"expect", 6}},
             {{"key", "storage.cmd.delete"},
              {"body", json{{"relative_path", path}}.dump()},
              {"correlation_id", "delete"}},
             {{"expect", 7}}});
  ASSERT_EQ(run.status, 0) << run.lines.back();
  // Replies can arrive in any order, so they are looked up by correlation id. Seven distinct ids
  // in seven awaited replies also rule out a duplicate.
  std::map<std::string, json> by_id;
  for (const auto& line : run.lines)
    by_id[line["correlation_id"]] = json::parse(line["body"].get<std::string>());
  ASSERT_EQ(by_id.size(), 7u);
  // Get must return the same metadata that the put answered with.
  EXPECT_EQ(by_id["get-ok"]["response"], meta);
  EXPECT_EQ(by_id["get-missing"]["success"], false);
  EXPECT_EQ(by_id["get-missing"]["response"], nullptr);
  EXPECT_NE(by_id["get-missing"]["error"].get<std::string>().find("not found"), std::string::npos);
  EXPECT_TRUE(by_id["get-bad"]["error"].get<std::string>().starts_with(
      "tools rabbitmq DeliveryContext BindJSON Unmarshal failed"));
  for (const char* id : {"put-no-boundary", "put-malformed", "put-nameless"}) {
    EXPECT_EQ(by_id[id]["success"], false) << id;
    EXPECT_NE(by_id[id]["error"], "") << id;
  }
  EXPECT_EQ(by_id["delete"], (json{{"success", true}, {"error", ""}, {"response", nullptr}}));
  // The delete must remove the file from disk, not just its record.
  EXPECT_FALSE(std::ifstream(svc_->storage_root() + "/" + path).good());

  // Each failure was rejected, not acknowledged; the workers kept serving after them.
  EXPECT_EQ(LogLines(*svc_, {"RoutingKey=storage.cmd.get | Acked=false \""}).size(), 2u);
  // Three of the four puts fail: no boundary, malformed and nameless. The traced put at the start
  // is the one that succeeded.
  EXPECT_EQ(LogLines(*svc_, {"RoutingKey=storage.cmd.put | Acked=false \""}).size(), 3u);
  EXPECT_EQ(LogLines(*svc_, {"RoutingKey=storage.cmd.delete | Acked=true \""}).size(), 1u);
  // A command without a trace of its own is a trace of its own.
  auto gets = LogLines(*svc_, {"RoutingKey=storage.cmd.get | Acked=true \""});
  ASSERT_EQ(gets.size(), 1u);
  // The first put carried a trace id; it must not leak into a later command that has none.
  EXPECT_EQ(gets[0].find(trace_id), std::string::npos);
}

TEST_F(AmqpE2eTest, SigtermLetsRunningCommandsFinishAndReply) {
  // 200 commands of 256 KiB make about 50 MiB of content, a backlog for the signal to interrupt.
  const std::string content(256 * 1024, 'z');
  const int commands = 200;
  json put = Put(FilePart("big.bin", content), "put");
  put["repeat"] = commands;
  // No expect step is given, so the replies stay queued for the drain below.
  ClientRun sent = Run({put});
  ASSERT_EQ(sent.status, 0);
  // Stop once the service is in the middle of the commands.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The first acknowledged put in the log shows that work has begun. The deadline caps the polling
  // at 60 seconds.
  while (LogLines(*svc_, {"RoutingKey=storage.cmd.put | Acked=true"}).empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Outcome out = svc_->Stop(SIGTERM);
  EXPECT_EQ(out.status, 0);

  // Calls the client directly, because Run would first wait for a consumer and the service has
  // already stopped.
  ClientRun drained = RunAmqpClient(exchange_, replies_, {{{"drain", true}}});
  ASSERT_EQ(drained.status, 0);
  // The process has exited, so the log is complete and its count can be compared with the replies.
  // Commands never taken appear in neither count, so the total need not reach 200.
  const auto acked = LogLines(*svc_, {"RoutingKey=storage.cmd.put | Acked=true \""});
  EXPECT_EQ(LogLines(*svc_, {"RoutingKey=storage.cmd.put | Acked=false"}).size(), 0u);
  // Every command taken was finished and answered.
  EXPECT_EQ(drained.lines.size(), acked.size());
  for (const auto& line : drained.lines)
    EXPECT_EQ(json::parse(line["body"].get<std::string>())["success"], true);
  // The component name is matched with backslashes because the log escapes quotes inside a
  // message. Exactly one line means the shutdown hook finished once.
  EXPECT_EQ(LogLines(*svc_, {"for component: \\\"RabbitMQServer\\\" (order: 2)",
                             "registered hook finished termination in"})
                .size(),
            1u);
}

}  // namespace
}  // namespace file_storage::testing
