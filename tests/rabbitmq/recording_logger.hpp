// A messaging logger that keeps every record, for assertions on log texts.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tools/rabbitmq/logger.hpp"

namespace tools::rabbitmq::testing {

// Stores each record as level name, space and message in one list behind a mutex, so threads may
// log while a test counts or copies.
class RecordingLogger final : public Logger {
 public:
  bool Enabled(logging::Level) const override { return true; }
  void Write(logging::Level level, const Context&, std::string_view message) const override {
    std::lock_guard lock(mu_);
    records_.push_back(std::string(logging::LevelName(level)) + " " + std::string(message));
  }
  std::vector<std::string> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Compares whole strings, level prefix included, so a fragment of a message counts as 0.
  int Count(std::string_view record) const {
    auto all = records();
    return static_cast<int>(std::count(all.begin(), all.end(), record));
  }

 private:
  // Mutable because the const Write locks it and appends.
  mutable std::mutex mu_;
  mutable std::vector<std::string> records_;
};

}  // namespace tools::rabbitmq::testing
