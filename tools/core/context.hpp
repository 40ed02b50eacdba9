// Request/task context: cancellation with a cause, deadlines, typed values and a parent chain.
// Waits on a context wake up at once when it is cancelled.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/error.hpp"

namespace tools {

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
struct CancelNode;
}  // namespace detail

// The error texts of a context that ended.
inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// Marks the error of a context that ended (canceled or deadline exceeded).
struct ContextEndedDetail : ErrorDetail {
  explicit ContextEndedDetail(bool deadline) : deadline(deadline) {}
  bool deadline;
};

// A cheap, copyable handle. A default-constructed Context is the background context: never
// cancelled, no deadline, no values.
class Context {
 public:
  Context();

  static Context Background() { return Context(); }

  // The error of an ended context ("context canceled" / "context deadline exceeded"), or nothing.
  std::optional<Error> Err() const;
  // The cause given to the cancellation (or Err() when none was given), or nothing.
  std::optional<Error> Cause() const;
  bool Done() const { return Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks for `d` or until the context ends. Returns true when the full time elapsed.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Calls `fn` once when the context ends (at once, in this thread, when it already has).
  // The returned handle unregisters on destruction; `fn` must not block, and must not
  // touch anything the owner of the handle destroys right after dropping it.
  class Callback;
  [[nodiscard]] Callback OnDone(std::function<void()> fn) const;

  // A value stored under `key` here or in an ancestor, or null when none or of another type.
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* v = FindValue(key);
    return v != nullptr ? std::any_cast<T>(v) : nullptr;
  }

  // Whether a value of any type is stored under `key` here or in an ancestor.
  bool HasValue(std::string_view key) const { return FindValue(key) != nullptr; }

  // A child holding `key` = `value`; cancellation and deadline are the parent's. The key is
  // referred to, not copied: it must be a constant of the program, as keys are.
  Context WithValue(std::string_view key, std::any value) const;
  Context WithValue(const char* key, std::any value) const {
    return WithValue(std::string_view(key), std::move(value));
  }
  // A key made on the spot would be gone before the context.
  Context WithValue(std::string&& key, std::any value) const = delete;

 private:
  friend class CancelFunc;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  const std::any* FindValue(std::string_view key) const;
  // The node that ends this context; null when it never ends.
  detail::CancelNode* Node() const;

  // Null for the background context: the context of every request starts as one, and a state
  // shared by all would be a reference count that all threads write.
  std::shared_ptr<detail::ContextState> state_;
};

class Context::Callback {
 public:
  Callback() = default;
  Callback(Callback&&) noexcept;
  Callback& operator=(Callback&&) noexcept;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  ~Callback();

 private:
  friend class Context;
  Callback(std::weak_ptr<detail::CancelNode> n, std::uint64_t id) : node_(std::move(n)), id_(id) {}
  void Reset();
  std::weak_ptr<detail::CancelNode> node_;
  std::uint64_t id_ = 0;
};

// Cancels the context it was made with. Copyable; cancelling twice keeps the first cause.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::weak_ptr<detail::CancelNode> n) : node_(std::move(n)) {}
  std::weak_ptr<detail::CancelNode> node_;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextWithCancel WithCancel(const Context& parent);
ContextWithCancel WithDeadline(const Context& parent, Clock::time_point deadline);
ContextWithCancel WithTimeout(const Context& parent, Clock::duration timeout);

// True when `err` is (or wraps) the error of an ended context.
bool IsContextEnded(const Error& err);

}  // namespace tools
