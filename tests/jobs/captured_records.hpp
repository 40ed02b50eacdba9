// Records written through the process-wide system logger during one test, kept as level and
// message so that tests can compare the exact texts the jobs write.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tools/logging/record.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::testing {

struct CapturedRecord {
  tools::logging::Level level;
  std::string message;

  bool operator==(const CapturedRecord&) const = default;
};

inline void PrintTo(const CapturedRecord& record, std::ostream* os) {
  *os << tools::logging::LevelName(record.level) << ": " << record.message;
}

class CapturedRecords final : public tools::logging::Output {
 public:
  tools::Status Fire(tools::logging::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back({record.level(), std::string(record.message())});
    return tools::Ok();
  }

  std::vector<CapturedRecord> All() const {
    std::lock_guard lock(mu_);
    return records_;
  }

  std::vector<std::string> Messages(tools::logging::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const CapturedRecord& record : records_) {
      if (record.level == level) {
        out.push_back(record.message);
      }
    }
    return out;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

// Adds a capture to the default system logger for the lifetime of this object.
class CaptureSystemLog {
 public:
  CaptureSystemLog() : records_(std::make_shared<CapturedRecords>()) {
    tools::logging::DefaultSystemLogger().logger().AddOutput(records_);
  }
  ~CaptureSystemLog() { tools::logging::DefaultSystemLogger().logger().ClearOutputs(); }
  CaptureSystemLog(const CaptureSystemLog&) = delete;
  CaptureSystemLog& operator=(const CaptureSystemLog&) = delete;

  CapturedRecords& records() { return *records_; }

 private:
  std::shared_ptr<CapturedRecords> records_;
};

}  // namespace file_storage::testing
