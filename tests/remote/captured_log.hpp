// A system logger of its own whose records a test can read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/logging/log_capture.hpp"
#include "tools/logging/system_logger.hpp"

namespace test_remote {

// Joins a logger of its own to a collecting output, so a test reads only what the code given this
// logger writes.
class CapturedLog {
 public:
  CapturedLog() {
    logger_.logger().SetThreshold(6);
    logger_.logger().AddOutput(out_);
  }
  const tools::logging::SystemLogger& logger() const { return logger_; }
  std::vector<std::string> lines() const { return out_->lines(); }
  // The records holding `text`.
  std::vector<std::string> With(std::string_view text) const {
    // Searches one copy of the lines and keeps their order; records written later need a new call.
    std::vector<std::string> found;
    for (const std::string& line : lines()) {
      if (line.find(text) != std::string::npos)
        found.push_back(line);
    }
    return found;
  }

 private:
  // Both members are initialized before the constructor's body connects them, the output through a
  // shared pointer.
  tools::logging::SystemLogger logger_ = tools::logging::New();
  std::shared_ptr<tools::logging::testing::CollectingOutput> out_ =
      std::make_shared<tools::logging::testing::CollectingOutput>();
};

}  // namespace test_remote
