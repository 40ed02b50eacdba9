#include "tools/logging/dropped_records.hpp"

#include <map>
#include <mutex>

namespace tools::logging {
namespace {

struct Counters {
  std::mutex mutex;
  // Nodes never move, so the counters handed out stay where they are.
  std::map<std::string, std::atomic<std::uint64_t>, std::less<>> by_output;
};

// Never destroyed: outputs abandoned on a stalled reader may still count while the process ends.
Counters& TheCounters() {
  static Counters* counters = new Counters;
  return *counters;
}

}  // namespace

std::atomic<std::uint64_t>& DroppedRecordsCounter(const std::string& output) {
  Counters& c = TheCounters();
  std::lock_guard lock(c.mutex);
  return c.by_output.try_emplace(output, 0).first->second;
}

std::vector<DroppedRecords> DroppedRecordCounts() {
  Counters& c = TheCounters();
  std::lock_guard lock(c.mutex);
  std::vector<DroppedRecords> counts;
  counts.reserve(c.by_output.size());
  for (const auto& [output, count] : c.by_output)
    counts.push_back({output, count.load(std::memory_order_relaxed)});
  return counts;
}

}  // namespace tools::logging
