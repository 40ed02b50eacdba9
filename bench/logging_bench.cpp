// Cost of one system-logger record: formatted and written, and filtered by the threshold.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "tools/logging/dropped_records.hpp"
#include "tools/logging/hooks.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/tracing/trace_context.hpp"

namespace {

using tools::logging::Output;
using tools::logging::Record;
using tools::logging::SystemLogger;

// Formats every record and drops the bytes.
class FormatOnlyOutput : public Output {
 public:
  tools::Status Fire(Record& record) override {
    auto line = record.Bytes();
    benchmark::DoNotOptimize(line);
    return tools::Ok();
  }
};

SystemLogger ServiceLogger(std::shared_ptr<Output> output) {
  SystemLogger log = tools::logging::New();
  log.logger().AddOutput(std::move(output));
  return log.WithFields(
      {{"serviceName", "file-storage"}, {"serviceVersion", "1.20.2"}, {"instanceID", 7}});
}

void BM_FormatRecord(benchmark::State& state) {
  SystemLogger log = ServiceLogger(std::make_shared<FormatOnlyOutput>());
  tools::Context ctx = tools::tracing::StartSpan(tools::Context::Background(), "bench");
  std::string path = "/api/module/v1/persistent-storage";
  for (auto _ : state)
    log.InfofWithCtx(ctx, "request %s took %v status %d", path, std::chrono::microseconds(1530),
                     200);
}
BENCHMARK(BM_FormatRecord);

// The caller's share: formatting and queueing; the output's thread writes in batches.
// A record dropped on a full queue costs less than one written: "dropped" tells when a figure
// owes something to that.
void BM_WriteRecordToFile(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::atomic<std::uint64_t>& dropped = tools::logging::DroppedRecordsCounter("/dev/null");
  const std::uint64_t dropped_before = dropped.load();
  {
    SystemLogger log = ServiceLogger(std::make_shared<tools::logging::FileDescriptorHook>(
        fd, "/dev/null", [](std::string_view message) { return std::string(message) + "\n"; }));
    for (auto _ : state)
      log.Info("background job clear-tmp-files successfully executed");
  }  // the output writes what it holds before it goes
  state.counters["dropped"] = static_cast<double>(dropped.load() - dropped_before);
  ::close(fd);
}
BENCHMARK(BM_WriteRecordToFile);

void BM_RecordBelowThreshold(benchmark::State& state) {
  SystemLogger log = ServiceLogger(std::make_shared<FormatOnlyOutput>());
  std::string path = "/api/module/v1/persistent-storage";
  for (auto _ : state)
    log.Debugf("request %s took %v status %d", path, std::chrono::microseconds(1530), 200);
}
BENCHMARK(BM_RecordBelowThreshold);

}  // namespace
