// Connections to the test broker of scripts/services.sh, with names of their own so a test can
// make the broker close exactly its connection.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/rabbitmq/recording_logger.hpp"
#include "tools/rabbitmq/connection.hpp"

namespace tools::rabbitmq::testing {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

inline bool ServicesRequired() {
  return Env("FS_REQUIRE_SERVICES") == "1" || Env("CI") == "true";
}

// A name no other test (or run) uses.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

inline DialSettings TestDial(const std::string& connection_name) {
  DialSettings d;
  d.host = Env("FS_TEST_AMQP_HOST");
  d.port = std::atoi(Env("FS_TEST_AMQP_PORT").c_str());
  d.user = Env("FS_TEST_AMQP_USER");
  d.password = Env("FS_TEST_AMQP_PASSWORD");
  d.connection_name = connection_name;
  return d;
}

// Polls `done` every 20 ms for at most `limit`.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("FS_TEST_AMQP_PORT").empty() || Env("FS_TEST_AMQP_CLOSE_CMD").empty()) {
      if (ServicesRequired())
        FAIL() << "FS_TEST_AMQP_* is not set: source the services.env of scripts/services.sh";
      GTEST_SKIP() << "no test broker";
    }
    name_ = UniqueName("rabbitmq-test");
  }

  // A kept-alive connection named name_ whose records go to log_.
  std::unique_ptr<Connection> Connect() {
    ConnectionFactory factory = [name = name_] { return AmqpConnection::Dial(TestDial(name)); };
    auto first = factory();
    EXPECT_TRUE(first.ok()) << first.error().Text();
    return std::make_unique<Connection>(
        std::move(*first), factory, std::vector<ConnectionOption>{ConnectionWithLogger(logger())});
  }

  // The broker closes our connection with an error, as an operator or a failing node would.
  void CloseFromBroker() {
    const std::string cmd = Env("FS_TEST_AMQP_CLOSE_CMD") + " '" + name_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  std::shared_ptr<const Logger> logger() {
    return std::shared_ptr<const Logger>(&log_, [](const Logger*) {});
  }

  bool Logged(const std::string& record, int times = 1) {
    return WaitUntil([&] { return log_.Count(record) >= times; });
  }

  std::string name_;
  RecordingLogger log_;
};

}  // namespace tools::rabbitmq::testing
