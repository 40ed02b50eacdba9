// Waiting for a descriptor to become ready, and how a fiber that runs on an I/O thread's event
// loop leaves that loop before it blocks.
//
// Most handlers run on worker threads, where a blocking wait is harmless. A few (the metadata
// lookup) run as fibers on an I/O thread: there a blocking wait would stall every connection of
// the thread, so the thread's waiter suspends the fiber instead until the event loop sees the
// descriptor ready. Code that waits for a socket calls WaitReady; code about to block on anything
// else (a connect, a wait for a pooled connection, a file) calls LeaveEventLoop first.
#pragma once

#include "tools/core/error.hpp"

namespace tools {

enum class Readiness { kRead, kWrite };

class ReadyWaiter {
 public:
  virtual ~ReadyWaiter() = default;
  // Returns when fd is ready for r (or has an error or hang-up pending, which the next operation
  // on it reports). An error means fd cannot be waited on.
  virtual Status WaitReady(int fd, Readiness r) = 0;
  // Moves the caller off the event loop: it returns on a thread where blocking is harmless and
  // no waiter is installed.
  virtual void LeaveEventLoop() = 0;
};

// Waits through the calling thread's waiter, or with poll(2) when the thread has none.
Status WaitReady(int fd, Readiness r);
// Leaves the event loop when the caller runs on one; does nothing otherwise.
void LeaveEventLoop();

// The calling thread's waiter (null: plain blocking waits), and setting it; Set returns the
// waiter it replaces.
ReadyWaiter* CurrentReadyWaiter();
ReadyWaiter* SetReadyWaiter(ReadyWaiter* waiter);

}  // namespace tools
