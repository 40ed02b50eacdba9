// Test outputs and descriptor capture for the logging tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/logging/record.hpp"

namespace tools::logging::testing {

// Keeps every formatted line it is fired with.
class CollectingOutput : public Output {
 public:
  Status Fire(Record& record) override {
    Result<std::string_view> line = record.Bytes();
    if (!line.ok())
      return line.error();
    std::lock_guard lock(mutex_);
    lines_.emplace_back(*line);
    return Ok();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class FailingOutput : public Output {
 public:
  Status Fire(Record&) override { return Error("disk on fire"); }
};

// Redirects a descriptor (1 or 2) into a temporary file until Finish().
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    if (file_ == nullptr)
      throw std::runtime_error("tmpfile failed");
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture() { Finish(); }

  std::string Finish() {
    if (saved_ < 0)
      return text_;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0)
      text_.append(buf, n);
    std::fclose(file_);
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

// Formats reports of dropped records as the bare message line.
inline std::string PlainNotice(std::string_view message) {
  return std::string(message) + "\n";
}

// Local time is UTC for the whole test binary so "time" values are predictable.
inline void UseUtc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace tools::logging::testing
