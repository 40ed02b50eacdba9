// The storage message API across a broker restart: the service reconnects, declares and binds
// its queue again, consumes again, and answers every command sent once the broker is back
// exactly once. Restarting the shared broker drops every connection, so this test runs alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "tests/e2e/amqp_client.hpp"
#include "tests/e2e/service_instance.hpp"

namespace file_storage::testing {
namespace {

using nlohmann::json;

TEST(AmqpRestartE2eTest, ServiceConsumesAgainAfterTheBrokerRestarts) {
  const char* restart = std::getenv("FS_TEST_AMQP_RESTART_CMD");
  if (restart == nullptr) {
    if (std::getenv("FS_REQUIRE_SERVICES") != nullptr)
      FAIL() << "FS_TEST_AMQP_RESTART_CMD is not set";
    GTEST_SKIP() << "no test broker";
  }
  ServiceInstance svc;
  ASSERT_TRUE(svc.ready()) << svc.Output();
  const std::string port = std::to_string(svc.port());
  const std::string exchange = "e2e-http-" + port;
  const std::string replies = "replies-" + port;
  const json get = {{"key", "storage.cmd.get"},
                    {"body", json{{"relative_path", "none/such"}}.dump()},
                    {"correlation_id", "before"},
                    {"repeat", 20}};
  ClientRun before =
      RunAmqpClient(exchange, replies, {{{"wait_consumer", exchange}}, get, {{"expect", 20}}});
  ASSERT_EQ(before.status, 0);

  // Commands keep coming while the broker goes down; those are lost with the broker.
  std::thread sender([&] {
    json during = get;
    during["correlation_id"] = "during";
    during["repeat"] = 2000;
    RunAmqpClient(exchange, replies, {during});
  });
  ASSERT_EQ(std::system(restart), 0);
  sender.join();

  // The reply queue of this test vanished with the broker too: the client declares it again.
  json after = get;
  after["correlation_id"] = "after";
  after["repeat"] = 50;
  ClientRun run =
      RunAmqpClient(exchange, replies, {{{"wait_consumer", exchange}}, after, {{"expect", 50}}});
  ASSERT_EQ(run.status, 0) << (run.lines.empty() ? json() : run.lines.back());
  std::map<std::string, int> seen;
  for (const auto& line : run.lines) {
    const std::string id = line["correlation_id"];
    if (id.starts_with("after"))
      ++seen[id];
  }
  EXPECT_EQ(seen.size(), 50u);
  for (const auto& [id, n] : seen)
    EXPECT_EQ(n, 1) << id;
  // Nothing more arrives for them later.
  ClientRun rest = RunAmqpClient(exchange, replies, {{{"drain", true}}});
  for (const auto& line : rest.lines)
    EXPECT_FALSE(line["correlation_id"].get<std::string>().starts_with("after")) << line;
  Outcome out = svc.Stop(SIGTERM);
  EXPECT_EQ(out.status, 0);
}

}  // namespace
}  // namespace file_storage::testing
