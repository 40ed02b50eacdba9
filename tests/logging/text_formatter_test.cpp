/*
 * Compares whole log lines with their expected text, which pins the order of keys, the quoting and
 * the fields added to a record. The fixture's LineOf fixes the time and the Datetime field, hands
 * the prepared logger to a callback and returns the single line it wrote. One test leaves Datetime
 * unset to check the stamp itself. The last two tests go without the fixture: one calls the
 * quoting function directly, the other captures standard error to check the different keys of
 * StandardLogger.
 */
#include "tools/logging/formatters.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tests/logging/log_capture.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/tracing/trace_context.hpp"
#include "tools/types/authentication_info.hpp"

namespace tools::logging {
namespace {

using testing::CollectingOutput;

// 2024-05-01 10:20:30 UTC.
const auto kExampleTime = std::chrono::system_clock::from_time_t(1714558830);

class TextFormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected times are written in UTC, so the machine's own zone must not count.
    testing::UseUtc();
    output_ = std::make_shared<CollectingOutput>();
    base_ = std::make_unique<SystemLogger>(New());
    base_->logger().AddOutput(output_);
  }

  // The one line written by `write`.
  template <class F>
  std::string LineOf(F write) {
    // The preset Datetime is the same moment in milliseconds, 1714558830 s and 123 ms. It is kept
    // as given, which makes the exact comparisons possible.
    write(base_->WithTime(kExampleTime).WithField("Datetime", 1714558830123));
    auto lines = output_->lines();
    // output_ keeps its lines, so LineOf works once per test and the callback must log exactly one
    // record. An ASSERT cannot stand here, as the function returns a value; the next line covers
    // the empty case.
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines.back();
  }

  std::shared_ptr<CollectingOutput> output_;
  std::unique_ptr<SystemLogger> base_;
};

// Fields come out sorted by key after time, logLevel and message, whatever order they were given
// in. Upper case sorts first, which puts Datetime ahead of instanceID. Without a span the trace id
// is 32 zeros.
TEST_F(TextFormatterTest, ServiceLine) {
  std::string line = LineOf([](const SystemLogger& log) {
    log.WithFields(
           {{"serviceName", "file-storage"}, {"serviceVersion", "1.20.2"}, {"instanceID", 7}})
        .Info("service registry success");
  });
  EXPECT_EQ(line,
            "time=\"2024-05-01 10:20:30\" logLevel=info message=\"service registry success\" "
            "Datetime=1714558830123 instanceID=7 serviceName=file-storage "
            "serviceVersion=1.20.2 traceId=00000000000000000000000000000000\n");
}

TEST_F(TextFormatterTest, EmptyMessageHasNoMessageKey) {
  std::string line = LineOf([](const SystemLogger& log) { log.Warning(""); });
  EXPECT_EQ(line,
            "time=\"2024-05-01 10:20:30\" logLevel=warning Datetime=1714558830123 "
            "traceId=00000000000000000000000000000000\n");
}

// A caller's field named like a built-in key gets the prefix "fields." and is sorted under its new
// name, so fields.time stands between aaa and traceId, not first.
TEST_F(TextFormatterTest, ClashingFieldsMoveAside) {
  std::string line = LineOf([](const SystemLogger& log) {
    log.WithFields({{"message", "caller's"}, {"time", "t"}, {"logLevel", "x"}, {"aaa", 1}})
        .Error("real");
  });
  EXPECT_EQ(line,
            "time=\"2024-05-01 10:20:30\" logLevel=error message=real Datetime=1714558830123 "
            "aaa=1 fields.logLevel=x fields.message=\"caller's\" fields.time=t "
            "traceId=00000000000000000000000000000000\n");
}

// Both fields end up under the name fields.message; the moved one must win and appear once,
// whatever the order of the map.
TEST_F(TextFormatterTest, MovedFieldReplacesExistingPrefixedField) {
  std::string line = LineOf([](const SystemLogger& log) {
    log.WithFields({{"fields.message", "old"}, {"message", "new"}}).Info("m");
  });
  EXPECT_NE(line.find(" fields.message=new "), std::string::npos) << line;
  EXPECT_EQ(line.find("old"), std::string::npos) << line;
}

TEST_F(TextFormatterTest, TraceAndUserFromContext) {
  tracing::SpanContext span;
  // Multiples of 17 give the bytes 00, 11, 22 up to ff (15 * 17 = 255), so a swapped or lost byte
  // shows in the hex text.
  for (std::size_t i = 0; i < span.trace_id.size(); ++i)
    span.trace_id[i] = static_cast<std::uint8_t>(i * 17);
  span.span_id[7] = 1;
  // Of the authentication info only the id 42 reaches the line, as userId; the name "u" does not.
  Context ctx = tracing::WithSpan(Context::Background(), span)
                    .WithValue(tools::types::kAuthenticationInfoKey,
                               tools::types::AuthenticationInfo{42, "u", false});
  std::string line = LineOf([&](const SystemLogger& log) { log.InfofWithCtx(ctx, "n=%d", 3); });
  EXPECT_EQ(line,
            "time=\"2024-05-01 10:20:30\" logLevel=info message=\"n=3\" Datetime=1714558830123 "
            "traceId=00112233445566778899aabbccddeeff userId=42\n");
}

TEST_F(TextFormatterTest, EntryContextIsUsedWhenCallHasNone) {
  tracing::SpanContext span;
  span.trace_id[15] = 0xab;
  span.span_id[0] = 1;
  Context ctx = tracing::WithSpan(Context::Background(), span);
  std::string line = LineOf([&](const SystemLogger& log) { log.WithContext(ctx).Info("x"); });
  // Byte 15 is the last of the id, so ab must be the last two digits.
  EXPECT_NE(line.find("traceId=000000000000000000000000000000ab"), std::string::npos) << line;
  EXPECT_EQ(line.find("userId"), std::string::npos);
}

// The wrapping text comes before its cause, joined by a colon and a space. The spaces in the
// result cause the quoting.
TEST_F(TextFormatterTest, ErrorField) {
  std::string line = LineOf([](const SystemLogger& log) {
    log.WithError(Wrap(Error("no such file"), "repository fileSystemRepo SaveFile Create failed"))
        .Errorln("save", "failed");
  });
  EXPECT_EQ(line,
            "time=\"2024-05-01 10:20:30\" logLevel=error message=\"save failed\" "
            "Datetime=1714558830123 error=\"repository fileSystemRepo SaveFile Create failed: "
            "no such file\" traceId=00000000000000000000000000000000\n");
}

TEST_F(TextFormatterTest, DatetimeIsSetOnceForAllOutputs) {
  auto second = std::make_shared<CollectingOutput>();
  // A logger without the preset Datetime of LineOf, so the stamp is the one made while logging.
  SystemLogger log = New();
  log.logger().AddOutput(output_);
  log.logger().AddOutput(second);
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  log.Info("hello");
  ASSERT_EQ(output_->lines().size(), 1u);
  ASSERT_EQ(second->lines().size(), 1u);
  // Equal lines mean one stamp per record; outputs taking their own time could differ by a
  // millisecond.
  EXPECT_EQ(output_->lines()[0], second->lines()[0]);
  auto pos = output_->lines()[0].find("Datetime=");
  ASSERT_NE(pos, std::string::npos);
  // Skips the nine characters of "Datetime="; stoll then stops at the space after the number.
  long long stamp = std::stoll(output_->lines()[0].substr(pos + 9));
  EXPECT_GE(stamp, before);
  // A minute's allowance leaves room for a slow machine, yet a stamp in microseconds would fail.
  EXPECT_LT(stamp, before + 60000);
}

TEST(TextValue, BareOrQuoted) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Bare values hold letters, digits and a few marks such as - . _ / @ ^ +, and the empty value
  // stays bare too. Anything else is quoted. Within quotes valid UTF-8 is kept as it is, while
  // control bytes without a short escape and invalid bytes become \x and two digits.
  const Case cases[] = {
      {"file-storage", "file-storage"},
      {"1.20.2", "1.20.2"},
      {"user@host/path^1+2_3", "user@host/path^1+2_3"},
      {"", ""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string_view("\x1b[0m", 4), "\"\\x1b[0m\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xfe", "\"bad\\xfe\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// StandardLogger has its own key names and time form, so here msg is the clashing name that moves
// aside. The exact comparison also shows that it adds neither Datetime nor traceId.
TEST(StandardLoggerFormat, LevelAndMsgKeys) {
  testing::UseUtc();
  testing::FdCapture err(2);
  StandardLogger().WithTime(kExampleTime).WithField("msg", "clash").Infof("config %s", "loaded");
  StandardLogger().Debug("hidden at the default threshold");
  EXPECT_EQ(err.Finish(),
            "time=\"2024-05-01T10:20:30Z\" level=info msg=\"config loaded\" fields.msg=clash\n");
}

}  // namespace
}  // namespace tools::logging
