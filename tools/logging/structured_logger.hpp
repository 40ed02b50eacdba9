// The logger configuration shared by all entries of one logger: the level threshold, the
// formatter and the outputs per level.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/logging/level.hpp"
#include "tools/logging/record.hpp"

namespace tools::logging {

class StructuredLogger {
 public:
  StructuredLogger(std::shared_ptr<const Formatter> formatter, std::uint32_t threshold);

  // The only cost of a record above the threshold.
  bool Enabled(Level level) const {
    return static_cast<std::uint32_t>(level) <= threshold_.load(std::memory_order_relaxed);
  }
  std::uint32_t threshold() const { return threshold_.load(std::memory_order_relaxed); }
  void SetThreshold(std::uint32_t threshold) {
    threshold_.store(threshold, std::memory_order_relaxed);
  }

  const Formatter& formatter() const { return *formatter_; }
  const std::shared_ptr<const Formatter>& shared_formatter() const { return formatter_; }

  // Adds an output for the levels it names; outputs are fired in the order they were added.
  void AddOutput(std::shared_ptr<Output> output);
  // Replaces all outputs at once, so a concurrent record sees either the old or the new list.
  // Outputs still firing a record stay alive until they are done.
  void ReplaceOutputs(const std::vector<std::shared_ptr<Output>>& outputs);
  void ClearOutputs() { ReplaceOutputs({}); }
  // Takes `output` out of every level's list (nothing when it is not there any more), leaving
  // the others in place.
  void RemoveOutput(const Output* output);

  // Fires the outputs of the record's level in order. The first failing output stops the
  // others for this record and is reported as "Failed to fire hook: <error>" on standard error.
  void Fire(Record& record) const;

  // Flushes every output, all of them within `timeout`: returns whether the records fired
  // before the call have all been written.
  bool Flush(std::chrono::milliseconds timeout) const;

 private:
  using OutputList = std::vector<std::shared_ptr<Output>>;

  std::shared_ptr<const Formatter> formatter_;
  std::atomic<std::uint32_t> threshold_;
  mutable std::mutex mutex_;
  // Copy-on-write: firing takes the list of its level under the lock and fires outside it.
  std::array<std::shared_ptr<const OutputList>, kLevelCount> outputs_;
};

}  // namespace tools::logging
