// A queue between threads that its producer closes: the consumer takes what is left, then
// learns the end. Its bound is the producer's business (a prefetch count, one event per
// subscription).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "tools/core/context.hpp"

namespace tools::rabbitmq {

template <class T>
class ClosableQueue {
 public:
  // Dropped once the queue is closed.
  void Push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_)
        return;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The next item; nothing once the queue is closed and empty, or when `ctx` ends.
  std::optional<T> Pop(const Context& ctx = Context()) {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (items_.empty())
      return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tools::rabbitmq
