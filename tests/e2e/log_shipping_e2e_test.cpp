// The binary shipping its records from the start (log.broker_from_start): start-up and request
// records reach the log exchange as the very lines of the log file, and the stop stays quiet.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "tests/e2e/service_instance.hpp"
#include "tests/http/test_client.hpp"
#include "tests/log_shipping/witness.hpp"

namespace file_storage::testing {
namespace {

using tools::logging::broker::testing::Witness;

// The line of the log file holding `text` (with its line feed), or empty.
std::string FileLine(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos)
      return line + "\n";
  }
  return "";
}

TEST(LogShippingE2eTest, ShipsFromTheStartEveryRecordAsTheLineOfTheFile) {
  if (std::getenv("FS_TEST_AMQP_URL") == nullptr) {
    if (std::getenv("FS_REQUIRE_SERVICES") != nullptr)
      FAIL() << "FS_TEST_AMQP_URL is not set";
    GTEST_SKIP() << "no test broker";
  }
  const std::string queue = "e2e-logs-" + std::to_string(::getpid());
  ASSERT_EQ(Witness(queue, {"bind", "logstash.file-storage.system"}).status, 0);
  ServiceInstance svc(
      std::map<std::string, std::string>{{"QUORVANTIX_STORAGE_LOG_BROKER_FROM_START", "true"}});
  ASSERT_TRUE(svc.ready()) << svc.Output();

  const std::string path = "/api/v1/storage-meta/log-shipping-" + std::to_string(svc.port());
  ASSERT_EQ(test_http::Get(svc.url() + path).status, 404);
  const std::string started = "HTTP server starting on 127.0.0.1:" + std::to_string(svc.port());
  const std::string request = "| Path=" + path;
  // Everything the service shipped up to its request line, in order.
  auto run = Witness(queue, {"read", "serviceName=file-storage", request});
  if (run.status != 0) {
    // Whatever tells why the line never came: the publisher's failures go to standard error,
    // drops are reported in the log itself.
    const Outcome stopped = svc.Stop(SIGTERM);
    std::string last = run.lines.empty() ? "nothing" : run.lines.back().dump();
    FAIL() << "the witness saw " << run.lines.size() << " records, the last " << last
           << "\nservice stderr:\n"
           << stopped.err << "\nservice log:\n"
           << svc.Output();
  }
  auto shipped = [&](const std::string& text) {
    for (const auto& line : run.lines) {
      if (line["body"].get<std::string>().find(text) != std::string::npos)
        return line;
    }
    return nlohmann::json();
  };

  const Outcome stopped = svc.Stop(SIGTERM);
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.err.find("Failed to fire hook"), std::string::npos) << stopped.err;
  const std::string started_line = FileLine(svc.log_path(), started);
  EXPECT_NE(started_line.find(" instanceID=0 "), std::string::npos) << started_line;
  EXPECT_EQ(shipped(started)["body"], started_line);
  EXPECT_EQ(shipped(started)["routing_key"], "logstash.file-storage.system");
  const std::string request_line = FileLine(svc.log_path(), request);
  EXPECT_NE(request_line.find("incoming request"), std::string::npos) << request_line;
  EXPECT_EQ(shipped(request)["body"], request_line);
}

}  // namespace
}  // namespace file_storage::testing
