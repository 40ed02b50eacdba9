// Serving a request as a fiber on its connection's event loop: the handler chain runs on the I/O
// thread that read the request, and each wait for a socket (tools::WaitReady: the database)
// suspends the fiber until the socket is ready, instead of a worker thread blocking on it: it
// first lets the loop serve its other ready work once and looks again, and only then has the
// loop watch the socket. A lookup then costs no hand-over to a worker and back, and no thread
// sleeps per statement.
// Internal to tools/http: it exposes Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/core/worker_pool.hpp"

namespace tools::http {

// The stacks of the fibers that serve requests on event loops: at most `max` at a time, each
// `bytes` long under a guard page that stops an overflow. A stack is kept for reuse once mapped,
// so a request costs no mapping of its own.
class FiberStacks {
 public:
  FiberStacks(std::size_t max, std::size_t bytes);
  ~FiberStacks();
  FiberStacks(const FiberStacks&) = delete;
  FiberStacks& operator=(const FiberStacks&) = delete;

  // The lowest usable address of a free stack, or null when `max` are in use or no memory could
  // be mapped.
  void* Take();
  void Give(void* stack);
  std::size_t Bytes() const { return bytes_; }
  // Blocks until every stack taken has been given back: no fiber runs any more.
  void WaitIdle();

 private:
  const std::size_t max_;
  const std::size_t bytes_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<void*> free_;  // under mu_
  std::size_t taken_ = 0;    // under mu_
};

// Runs `serve` as a fiber on `loop`, the calling coroutine's event loop, and returns what it
// returns once the fiber has finished. Its waits through tools::WaitReady suspend it until `loop`
// sees the descriptor ready; tools::LeaveEventLoop moves it to `workers` for the rest of its run.
// Returns nothing at once, without running `serve`, when no stack is free.
boost::asio::awaitable<std::optional<bool>> ServeOnLoopFiber(boost::asio::any_io_executor loop,
                                                             FiberStacks& stacks,
                                                             WorkerPool& workers,
                                                             std::function<bool()> serve);

}  // namespace tools::http
