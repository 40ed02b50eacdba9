#include "tools/http/connection_writer.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string_view>

#include "tools/core/fd_io.hpp"
#include "tools/http/connection.hpp"
#include "tools/http/held_response.hpp"

namespace tools::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<bool> SendHeld(Connection& conn, const HeldResponse& answer, std::int64_t overall,
                               std::chrono::nanoseconds idle_timeout) {
  conn.ExpectProgress(overall, idle_timeout);
  for (const auto& segment : answer.segments()) {
    if (segment.fd < 0) {
      // Most answers fit in the socket's buffer at once: try that before suspending.
      std::string_view rest = segment.bytes;
      while (!rest.empty()) {
        const ssize_t n = RetryOnEintr([&] {
          return ::send(conn.socket.native_handle(), rest.data(), rest.size(),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
        });
        if (n <= 0)
          break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      while (!rest.empty()) {
        auto [ec, n] = co_await conn.socket.async_write_some(asio::buffer(rest),
                                                             asio::as_tuple(asio::use_awaitable));
        if (ec)
          co_return false;
        rest.remove_prefix(n);
        conn.ExpectProgress(overall, idle_timeout);
      }
      continue;
    }
    off_t offset = static_cast<off_t>(segment.offset);
    std::uint64_t left = segment.count;
    while (left > 0) {
      const ssize_t n = RetryOnEintr([&] {
        return ::sendfile(conn.socket.native_handle(), segment.fd, &offset,
                          static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)));
      });
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        conn.ExpectProgress(overall, idle_timeout);
        auto [ec] = co_await conn.socket.async_wait(tcp::socket::wait_write,
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec)
          co_return false;
        continue;
      }
      co_return false;  // a failure, or the file ended before the announced length
    }
  }
  co_return true;
}

}  // namespace tools::http
