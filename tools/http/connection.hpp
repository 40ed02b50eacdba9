// One accepted connection of the HTTP server, shared by the server's session code and the
// connection writer. Internal to tools/http: it exposes the Asio socket.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "tools/core/context.hpp"

namespace tools::http {

// Nanoseconds of the coarse monotonic clock, the unit of connection deadlines. The deadlines are
// checked once a second, so the clock's few milliseconds of resolution do not matter, and it is
// read without the time-stamp counter: every request reads it twice.
inline std::int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The socket is touched only by the session coroutine on the connection's event loop (handlers
// on workers never see it); other threads may only cut it off with ::shutdown, under `mu`, so
// that a closed descriptor is never reused by mistake.
struct Connection {
  explicit Connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}

  void CutOff() {
    std::lock_guard lock(mu);
    if (!closed)
      ::shutdown(socket.native_handle(), SHUT_RDWR);
  }
  void Close() {
    std::lock_guard lock(mu);
    if (closed)
      return;
    closed = true;
    boost::system::error_code ec;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // Moves the deadline to the next point at which the connection must have made progress: the
  // idle limit from now (none when zero), but never past `overall`.
  void ExpectProgress(std::int64_t overall, std::chrono::nanoseconds idle_timeout) {
    std::int64_t deadline = overall;
    if (idle_timeout.count() > 0)
      deadline = std::min(deadline, NowNs() + idle_timeout.count());
    SetDeadline(deadline);
  }

  // The deadline and the idle mark are read by the reaper and the server's stop; they order
  // nothing else, and the session sets them on every request.
  void SetDeadline(std::int64_t at) { deadline_ns.store(at, std::memory_order_relaxed); }
  std::int64_t Deadline() const { return deadline_ns.load(std::memory_order_relaxed); }
  void SetIdle(bool idle_now) { idle.store(idle_now, std::memory_order_relaxed); }
  bool Idle() const { return idle.load(std::memory_order_relaxed); }

  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;
  // The parent of the connection's request contexts, a child of the server's base context:
  // requests register with their own connection instead of all contending on the base.
  tools::Context requests;
  std::mutex mu;
  bool closed = false;

 private:
  // Waiting for a request header (holds no worker). Changed only on the event loop.
  std::atomic<bool> idle{true};
  // NowNs() after which the connection is cut off; 0 for none.
  std::atomic<std::int64_t> deadline_ns{0};
};

}  // namespace tools::http
