// Sends a held answer to its connection from the connection's event loop, never blocking it:
// bytes are tried with a direct non-blocking send first, file ranges go out with sendfile, ranges
// of a source are read on workers piece by piece, one piece ahead, and the coroutine suspends
// only while the socket is full or the next piece is being read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

namespace tools {
class WorkerPool;
}

namespace tools::http {

struct Connection;
class HeldResponse;
class MemoryBudget;

// What SendHeldNow sent: `bytes` from the answer's front, and whether that was all of it.
struct SentNow {
  std::uint64_t bytes = 0;
  bool whole = false;
};

// Sends what the socket takes now of the in-memory bytes at the front of `answer`, without
// waiting. Most answers go out whole this way, with no suspension of the session; SendHeld
// sends the rest of the others, and must be called at once when the answer was not whole: bytes
// before a file range are left for the kernel to send together with the file.
SentNow SendHeldNow(Connection& conn, const HeldResponse& answer);

// Sends every segment of `answer` from byte `sent` on (those that SendHeldNow sent). A client
// that does not read holds only its own connection: each wait first moves the connection's
// deadline to the idle limit from now (`idle_timeout`, none when zero), never past `overall`
// (steady-clock nanoseconds); the server's reaper cuts off a connection whose deadline passed.
// Returns false when the client failed, went away, or a file or a source ended or failed before
// the announced length: the connection cannot carry another answer. Sources are read on
// `readers`; while one is read the connection's deadline is only `overall`. The buffer of the
// piece read ahead is taken from `budget` (may be null): when it is spent, a piece of a source
// is read only once the one before it went out.
boost::asio::awaitable<bool> SendHeld(Connection& conn, const HeldResponse& answer,
                                      std::uint64_t sent, std::int64_t overall,
                                      std::chrono::nanoseconds idle_timeout, WorkerPool& readers,
                                      MemoryBudget* budget);

}  // namespace tools::http
