// Bounds the memory that request bodies, form parts and held answers take across all requests
// together, and holds what does not fit in unnamed temporary files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tools/core/error.hpp"
#include "tools/core/unique_fd.hpp"

namespace tools::http {

// A byte allowance shared by every request of a server. Whoever takes bytes gives them back
// when it lets go of the memory; a refusal means "use a spool file instead".
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `n` bytes when that keeps the total within the limit.
  bool TryTake(std::size_t n);
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Bytes taken from a budget, given back when this goes away.
class BudgetShare {
 public:
  explicit BudgetShare(MemoryBudget* budget = nullptr) : budget_(budget) {}
  BudgetShare(BudgetShare&& other) noexcept
      : budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  ~BudgetShare() { Release(); }

  // Takes `n` more bytes; without a budget everything fits.
  bool TryGrow(std::size_t n);
  void Release();
  std::size_t Held() const { return held_; }

 private:
  MemoryBudget* budget_;
  std::size_t held_ = 0;
};

// Where a server keeps request and response bytes that do not fit in memory; form parts of
// its requests follow the same rule.
struct SpoolPolicy {
  MemoryBudget* budget = nullptr;  // none: only per-request caps bound memory
  std::string dir = {};            // empty: $TMPDIR, else /tmp
};

// An unnamed temporary file that is written at its end and read anywhere: nothing of it is
// left behind when its descriptor closes, even when the process dies.
class SpoolFile {
 public:
  // Creates the file in `dir` (empty: $TMPDIR, else /tmp).
  static Result<SpoolFile> Open(const std::string& dir);

  Status Append(std::string_view data);
  // Reads up to `n` bytes at `offset`; 0 at the end.
  Result<std::size_t> ReadAt(char* buf, std::size_t n, std::uint64_t offset) const;
  std::uint64_t Size() const { return size_; }
  int Fd() const { return fd_.get(); }

 private:
  explicit SpoolFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace tools::http
