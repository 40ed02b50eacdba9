// Sends a held answer to its connection from the connection's event loop, never blocking it:
// bytes are tried with a direct non-blocking send first, file ranges go out with sendfile, and
// the coroutine suspends only while the socket is full.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

namespace tools::http {

struct Connection;
class HeldResponse;

// Sends every segment of `answer`. A client that does not read holds only its own connection:
// each wait first moves the connection's deadline to the idle limit from now (`idle_timeout`,
// none when zero), never past `overall` (steady-clock nanoseconds); the server's reaper cuts
// off a connection whose deadline passed. Returns false when the client failed, went away, or a
// file ended before the announced length: the connection cannot carry another answer.
boost::asio::awaitable<bool> SendHeld(Connection& conn, const HeldResponse& answer,
                                      std::int64_t overall, std::chrono::nanoseconds idle_timeout);

}  // namespace tools::http
