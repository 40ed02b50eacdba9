/*
 * Sends waits to the calling thread's waiter if one is installed, and otherwise blocks in poll.
 * The waiter is held as a plain pointer without ownership, so it must stay alive until it is
 * replaced.
 */
#include "tools/core/ready_wait.hpp"

#include <poll.h>

#include <cerrno>

namespace tools {
namespace {

thread_local ReadyWaiter* current_waiter = nullptr;

}  // namespace

Status WaitReady(int fd, Readiness r) {
  if (current_waiter != nullptr)
    return current_waiter->WaitReady(fd, r);
  pollfd p{fd, static_cast<short>(r == Readiness::kRead ? POLLIN : POLLOUT), 0};
  // Waits without a time limit, starting over after a signal.
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR)
      return Error::FromErrno(errno);
  }
  return {};
}

void LeaveEventLoop() {
  if (current_waiter != nullptr)
    current_waiter->LeaveEventLoop();
}

ReadyWaiter* CurrentReadyWaiter() {
  return current_waiter;
}

ReadyWaiter* SetReadyWaiter(ReadyWaiter* waiter) {
  ReadyWaiter* previous = current_waiter;
  current_waiter = waiter;
  return previous;
}

}  // namespace tools
