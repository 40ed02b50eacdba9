// Where the server runs a request's handlers.
#pragma once

#include <functional>

#include "tools/http/request.hpp"

namespace tools::http {

// Where a request is served.
enum class Placement {
  // On a worker thread: the route's chain may block anywhere.
  kWorker,
  // On the I/O thread that read it, sparing the hand-over to a worker and back: nothing in the
  // route's chain, middleware included, blocks (no database, no outbound call, no body to read,
  // no long computation; reading a local file is fine, and so is writing the answer, which the
  // server then sends without waiting for the client).
  kInline,
  // As a fiber on the I/O thread that read it: the chain waits only for sockets, through
  // tools::WaitReady (the database), and calls tools::LeaveEventLoop before anything else that
  // may block. Its code must not keep thread-local state across such a wait: other requests of
  // the thread run meanwhile.
  kLoopFiber,
};

// Where a request to a route is served. Empty: on a worker.
using PlacementCheck = std::function<Placement(const Request&)>;
// The checks of a route whose every request is served inline or as a fiber on the loop.
inline Placement AlwaysInline(const Request&) {
  return Placement::kInline;
}
inline Placement AlwaysOnLoopFiber(const Request&) {
  return Placement::kLoopFiber;
}

}  // namespace tools::http
