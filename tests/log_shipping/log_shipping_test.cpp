// Log shipping to the test broker's log exchange, read back by an independent client (Python
// pika): what arrives, what does not, and what a broker outage does to logging calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/log_shipping/witness.hpp"
#include "tests/logging/log_capture.hpp"
#include "tests/rabbitmq/broker_fixture.hpp"
#include "tools/logging/broker/initialize.hpp"
#include "tools/logging/dropped_records.hpp"
#include "tools/logging/system_logger.hpp"

namespace tools::logging::broker {
namespace {

using nlohmann::json;
using rabbitmq::testing::UniqueName;
using rabbitmq::testing::WaitUntil;
using testing::Witness;
using testing::WitnessRun;

// Each test gets its own log file and witness queue on the broker, but the system logger is shared
// by the whole process, so `TearDown` has to detach what `Ship` attached. `BrokerDown` and
// `BrokerBack` mark the two ends of an outage.
class LogShippingTest : public rabbitmq::testing::BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    // Without a usable broker from the base class there is nothing to dial, and going on would
    // only bury the skip or the first failure under others.
    if (IsSkipped() || HasFatalFailure())
      return;
    dir_ = std::filesystem::temp_directory_path() / UniqueName("log-shipping");
    path_ = (dir_ / "file-storage.log").string();
    queue_ = UniqueName("logs-witness");
    // Reconnection fails while `broker_down_` is set: an outage that lasts until the test ends
    // it.
    rabbitmq::ConnectionFactory factory =
        [this, name = name_]() -> Result<std::shared_ptr<rabbitmq::AmqpConnection>> {
      // Checked anew on each dial; it starts out false, so the first connection below goes
      // through.
      if (broker_down_)
        return Error("the broker is down (test)");
      return rabbitmq::AmqpConnection::Dial(rabbitmq::testing::TestDial(name));
    };
    auto first = factory();
    ASSERT_TRUE(first.ok()) << first.error().Text();
    conn_ = std::make_unique<rabbitmq::Connection>(
        std::move(*first), factory,
        std::vector<rabbitmq::ConnectionOption>{rabbitmq::ConnectionWithLogger(logger())});
  }

  void TearDown() override {
    shipping_.reset();  // before the connection it uses
    conn_.reset();
    // The default logger outlives the test, so its outputs would otherwise carry over into the
    // next one. They go before the directory that holds the log file is removed.
    DefaultSystemLogger().logger().ClearOutputs();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Fatal assertions leave only this helper, which is why callers wrap it in
  // `ASSERT_NO_FATAL_FAILURE`.
  void Ship(const std::string& service, std::uint64_t instance_id,
            std::size_t queue_bytes = BatchingWriter::kMaxPendingBytes) {
    // The queue is bound before shipping starts, because an exchange drops messages that no bound
    // queue matches and the first records would be lost to the witness.
    ASSERT_EQ(Witness(queue_, {"bind", SystemLogsKey(service)}).status, 0);
    auto shipping = InitializeSystemLogger(path_, service, 4, *conn_, instance_id, queue_bytes);
    ASSERT_TRUE(shipping.ok()) << shipping.error().Text();
    shipping_ = std::move(*shipping);
  }

  // The messages of the witness's queue whose body holds `marker`, up to the first that also
  // holds `last`.
  std::vector<json> Shipped(const std::string& marker, const std::string& last) {
    WitnessRun run = Witness(queue_, {"read", marker, last});
    // When the witness fails, its last line of output is shown as the reason.
    EXPECT_EQ(run.status, 0) << (run.lines.empty() ? json() : run.lines.back());
    return run.lines;
  }

  // The lines of the log file (with their line feeds) that hold `marker`.
  std::vector<std::string> FileLines(const std::string& marker) {
    // Makes sure that records already logged have reached the file before it is read.
    EXPECT_TRUE(DefaultSystemLogger().Flush());
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // `getline` strips the line feed; it is put back so that a line compares equal to the
      // message body, which includes it.
      if (line.find(marker) != std::string::npos)
        lines.push_back(line + "\n");
    }
    return lines;
  }

  // Makes the broker drop the connection and keeps it from coming back until BrokerBack.
  void BrokerDown() {
    // Set before the connection is closed. The other way round, a quick reconnect could succeed in
    // between and there would be no outage.
    broker_down_ = true;
    CloseFromBroker();
    ASSERT_TRUE(WaitUntil([&] { return !conn_->IsAlive(); }));
  }
  void BrokerBack() { broker_down_ = false; }

  std::filesystem::path dir_;
  std::string path_;
  std::string queue_;
  std::atomic<bool> broker_down_{false};
  std::unique_ptr<rabbitmq::Connection> conn_;
  std::unique_ptr<LogShipping> shipping_;
};

TEST_F(LogShippingTest, EachRecordIsOneMessageWithTheLineOfTheFile) {
  ASSERT_NO_FATAL_FAILURE(Ship("file-storage", 7));
  const std::string marker = UniqueName("marker");
  const SystemLogger log = DefaultSystemLogger().WithField("marker", marker);
  const Context ctx;
  log.Info("first shipped record");
  log.DebugfWithCtx(ctx, "above the threshold");
  // Opting out concerns the broker only: the record is still expected in the file, as its second
  // line.
  log.InfolnWithCtx(WithLogsDisabled(ctx, std::string("any value")), "opted out");
  // The key is compared by more than its spelling, so a value that happens to be stored under the
  // same text must not stop the shipping.
  log.InfolnWithCtx(ctx.WithValue("log.context.logs.disable", std::string()),
                    "a plain key with the same letters does not opt out");
  log.Warningf("last %s", "record");

  const std::vector<json> shipped = Shipped(marker, "last record");
  const std::vector<std::string> file = FileLines(marker);
  // Five calls, four lines: the debug record is below the threshold and is written nowhere.
  ASSERT_EQ(file.size(), 4u);
  EXPECT_NE(file[0].find(" instanceID=7 "), std::string::npos) << file[0];
  EXPECT_NE(file[1].find("opted out"), std::string::npos) << file[1];
  ASSERT_EQ(shipped.size(), 3u);
  // All but file[1], the record that opted out, so message 1 is compared with file[2] and message
  // 2 with file[3].
  const std::vector<std::string> expected{file[0], file[2], file[3]};
  for (std::size_t i = 0; i < shipped.size(); ++i) {
    EXPECT_EQ(shipped[i]["body"], expected[i]);
    EXPECT_EQ(shipped[i]["exchange"], "logstash");
    EXPECT_EQ(shipped[i]["routing_key"], "logstash.file-storage.system");
    EXPECT_EQ(shipped[i]["properties"], json::array()) << "no property is set";
  }

  // Once the connection is closed for good (the stop) records stay in the file, quietly.
  conn_->Close(ctx);
  logging::testing::FdCapture err(2);
  log.Info("after the close");
  // Done while standard error is still captured, so anything the shutdown prints counts as noise
  // too.
  shipping_.reset();
  EXPECT_EQ(err.Finish(), "");
  // The four lines from before and the one logged after the close.
  EXPECT_EQ(FileLines(marker).size(), 5u);
}

TEST_F(LogShippingTest, AnOutageHoldsNoLoggingCallAndTheRecordsArriveInOrderAfterIt) {
  const std::string service = UniqueName("outage");
  ASSERT_NO_FATAL_FAILURE(Ship(service, 0));
  const SystemLogger log = DefaultSystemLogger();
  log.Info("before the outage");
  // Reading one record back shows that shipping works before the connection is cut, so a later
  // failure can be put down to the outage.
  ASSERT_EQ(Shipped(service, "before the outage").size(), 1u);

  ASSERT_NO_FATAL_FAILURE(BrokerDown());
  constexpr int kRecords = 200;
  std::atomic<bool> returned{false};
  // Logs from a second thread so that a blocked call shows up as a timeout here instead of hanging
  // the test.
  std::thread logging([&] {
    for (int i = 0; i < kRecords; ++i)
      log.WithField("seq", i).Info("during the outage");
    returned = true;
  });
  // The broker cannot come back before the calls return: a call that waited for it would wait
  // for ever.
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, std::chrono::seconds(30)))
      << "a logging call waited for the broker";
  // Still down after the last call returned, so none of the calls can have been helped by a
  // reconnect.
  EXPECT_FALSE(conn_->IsAlive());
  BrokerBack();
  logging.join();

  // The blank after the number keeps a marker from matching a longer number that starts with the
  // same digits.
  const std::vector<json> shipped = Shipped(service, "seq=" + std::to_string(kRecords - 1) + " ");
  const std::vector<std::string> file = FileLines("during the outage");
  ASSERT_EQ(file.size(), static_cast<std::size_t>(kRecords));
  ASSERT_EQ(shipped.size(), file.size());
  for (std::size_t i = 0; i < file.size(); ++i) {
    EXPECT_NE(file[i].find(" seq=" + std::to_string(i) + " "), std::string::npos) << file[i];
    ASSERT_EQ(shipped[i]["body"], file[i]) << i;
  }
}

TEST_F(LogShippingTest, AFullQueueDropsTheOldestAndReportsTheCountOnceShippingResumes) {
  const std::string service = UniqueName("overflow");
  // Far too small for the 100 records logged below, so the oldest waiting ones have to make room.
  ASSERT_NO_FATAL_FAILURE(Ship(service, 0, /*queue_bytes=*/4096));
  const SystemLogger log = DefaultSystemLogger();
  log.Info("before the outage");
  ASSERT_EQ(Shipped(service, "before the outage").size(), 1u);

  ASSERT_NO_FATAL_FAILURE(BrokerDown());
  std::atomic<std::uint64_t>& dropped = DroppedRecordsCounter(SystemLogsKey(service));
  constexpr int kRecords = 100;
  for (int i = 0; i < kRecords; ++i)
    log.WithField("seq", i).Info("during the outage");
  // Read while the broker is still away; after the last record the count should not grow any more,
  // which the end of the test checks.
  const std::uint64_t lost = dropped.load();
  ASSERT_GT(lost, 0u);
  BrokerBack();

  // What the sink held when the broker went away comes first; every gap is reported where it
  // is, and the newest record arrives last.
  const std::vector<json> shipped = Shipped(service, "seq=" + std::to_string(kRecords - 1) + " ");
  const std::vector<std::string> file = FileLines("during the outage");
  ASSERT_EQ(file.size(), static_cast<std::size_t>(kRecords));
  const std::string report = " log records dropped for " + SystemLogsKey(service) + "\"";
  // Index of the file line the next message has to match. A record moves it by one and a report by
  // its count: after records 0 and 1, a report of 40 moves it from 2 to 42, so the next body must
  // equal file[42].
  std::size_t next = 0;
  std::uint64_t reported = 0;
  for (const json& message : shipped) {
    const std::string& body = message["body"].get_ref<const std::string&>();
    if (const std::size_t at = body.find(report); at != std::string::npos) {
      // The count stands between the opening quote of the message and `at`, the blank where
      // `report` begins. For "40 log records dropped for ... the search backwards from `at` finds
      // that quote, and the two characters after it are the number.
      const std::size_t count_at = body.rfind('"', at) + 1;
      const std::uint64_t count = std::stoull(body.substr(count_at, at - count_at));
      EXPECT_NE(body.find(" logLevel=warning "), std::string::npos) << body;
      next += count;
      reported += count;
      continue;
    }
    // Comes before the indexing below, since a report with too high a count would push `next` past
    // the end.
    ASSERT_LT(next, file.size()) << body;
    ASSERT_EQ(body, file[next]) << "record " << next;
    ++next;
  }
  // Reaching the end means that each of the 100 records was either delivered in its place or
  // counted in a report at its gap.
  EXPECT_EQ(next, file.size());
  EXPECT_EQ(reported, lost);
  EXPECT_EQ(dropped.load(), lost) << "the reports themselves are not dropped";
}

TEST_F(LogShippingTest, APublisherThatCannotBeCreatedIsAnError) {
  // Closed for good and not just interrupted, so no channel can be opened for the publisher. The
  // failure has to come back as an error from the call itself.
  conn_->Close(Context());
  auto shipping = InitializeSystemLogger(path_, "file-storage", 4, *conn_, 0);
  ASSERT_FALSE(shipping.ok());
  EXPECT_TRUE(shipping.error().Text().starts_with(
      "tools logs_producer NewLogsPublisher LogsPublisher failed: tools rabbitmq NewPublisher "
      "prepareChannelAndTransport failed: "))
      << shipping.error().Text();
}

}  // namespace
}  // namespace tools::logging::broker
