/*
 * Holds one list of outputs per level and passes each record to the list of its level. Changes
 * build a new list and swap it in under mutex_, never editing one in place, because Fire and Flush
 * take what they need under the lock and call the outputs after releasing it. A slow output
 * therefore does not block changes or other records.
 */
#include "tools/logging/structured_logger.hpp"

#include <unistd.h>

#include <algorithm>

#include "tools/core/fd_io.hpp"

namespace tools::logging {

StructuredLogger::StructuredLogger(std::shared_ptr<const Formatter> formatter,
                                   std::uint32_t threshold)
    : formatter_(std::move(formatter)), threshold_(threshold) {}

void StructuredLogger::AddOutput(std::shared_ptr<Output> output) {
  std::vector<Level> levels = output->Levels();
  std::lock_guard lock(mutex_);
  for (Level level : levels) {
    auto index = static_cast<std::uint32_t>(level);
    // The level is an array index, so values outside the table are ignored.
    if (index >= kLevelCount)
      continue;
    auto list = outputs_[index] ? std::make_shared<OutputList>(*outputs_[index])
                                : std::make_shared<OutputList>();
    list->push_back(output);
    outputs_[index] = std::move(list);
  }
}

void StructuredLogger::ReplaceOutputs(const std::vector<std::shared_ptr<Output>>& outputs) {
  std::array<std::shared_ptr<OutputList>, kLevelCount> lists;
  // Gives each level a list, so levels that no output names end up empty and the old outputs are
  // dropped there too.
  for (auto& list : lists)
    list = std::make_shared<OutputList>();
  for (const auto& output : outputs) {
    for (Level level : output->Levels()) {
      auto index = static_cast<std::uint32_t>(level);
      if (index < kLevelCount)
        lists[index]->push_back(output);
    }
  }
  std::lock_guard lock(mutex_);
  for (std::uint32_t i = 0; i < kLevelCount; ++i)
    outputs_[i] = std::move(lists[i]);
}

void StructuredLogger::RemoveOutput(const Output* output) {
  std::lock_guard lock(mutex_);
  for (auto& list : outputs_) {
    if (!list)
      continue;
    // Built anew even when nothing matches; a Fire in progress keeps iterating over the old list.
    auto kept = std::make_shared<OutputList>();
    for (const auto& o : *list) {
      if (o.get() != output)
        kept->push_back(o);
    }
    list = std::move(kept);
  }
}

void StructuredLogger::Fire(Record& record) const {
  auto index = static_cast<std::uint32_t>(record.level());
  if (index >= kLevelCount)
    return;
  std::shared_ptr<const OutputList> outputs;
  {
    std::lock_guard lock(mutex_);
    // The copied pointer keeps the list and its outputs alive after the lock is released.
    outputs = outputs_[index];
  }
  if (!outputs)
    return;
  for (const auto& output : *outputs) {
    Status st = output->Fire(record);
    if (!st.ok()) {
      std::string line = "Failed to fire hook: " + st.error().Text() + "\n";
      (void)WriteAll(STDERR_FILENO, line, "stderr");
      return;
    }
  }
}

bool StructuredLogger::Flush(std::chrono::milliseconds timeout) const {
  // One deadline is shared by all outputs, so several slow ones do not add up their timeouts.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::shared_ptr<Output>> outputs;
  {
    std::lock_guard lock(mutex_);
    for (const auto& list : outputs_) {
      if (!list)
        continue;
      for (const auto& output : *list) {
        // An output registered for several levels is flushed once.
        if (std::find(outputs.begin(), outputs.end(), output) == outputs.end())
          outputs.push_back(output);
      }
    }
  }
  bool all = true;
  // The flush stands before `&& all` so that a failed output does not keep the later ones from
  // being flushed.
  for (const auto& output : outputs)
    all = output->Flush(deadline) && all;
  return all;
}

}  // namespace tools::logging
