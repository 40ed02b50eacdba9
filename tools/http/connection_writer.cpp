#include "tools/http/connection_writer.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <span>
#include <string_view>
#include <vector>

#include "tools/core/fd_io.hpp"
#include "tools/http/connection.hpp"
#include "tools/http/held_response.hpp"
#include "tools/http/on_worker.hpp"

namespace tools::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Bytes of a source read per call; an answer being sent holds at most two such buffers, one
// going out while the next is read.
constexpr std::size_t kSourceChunkBytes = 4 << 20;

// Writes all of `rest`. Most answers fit in the socket's buffer at once: that is tried before
// suspending.
asio::awaitable<bool> SendBytes(Connection& conn, std::string_view rest, std::int64_t overall,
                                std::chrono::nanoseconds idle_timeout) {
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
    conn.ExpectProgress(overall, idle_timeout);
    auto [ec, n] = co_await conn.socket.async_write_some(asio::buffer(rest),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return false;
    rest.remove_prefix(n);
  }
  co_return true;
}

asio::awaitable<bool> SendFileRange(Connection& conn, const HeldResponse::Segment& segment,
                                    std::int64_t overall, std::chrono::nanoseconds idle_timeout) {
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
  co_return true;
}

// Reads one piece of a source on a worker: 0 when the read failed or the source ended early,
// either of which leaves the answer short of its announced length.
asio::awaitable<std::size_t> ReadSource(WorkerPool& readers, RangeSource& source,
                                        std::span<char> buffer, std::uint64_t offset) {
  co_return co_await OnWorker<std::size_t>(readers, [&source, buffer, offset]() -> std::size_t {
    auto n = source.ReadAt(buffer, offset);
    return n.ok() ? *n : 0;
  });
}

// Sends a range of a source as it is read: each piece goes out while the next one is read, so
// neither the store nor the client waits for the other longer than a piece takes, and no worker
// waits for the client.
asio::awaitable<bool> SendSourceRange(Connection& conn, const HeldResponse::Segment& segment,
                                      std::int64_t overall, std::chrono::nanoseconds idle_timeout,
                                      WorkerPool& readers) {
  using namespace asio::experimental::awaitable_operators;
  if (segment.count == 0)
    co_return true;
  const auto piece =
      static_cast<std::size_t>(std::min<std::uint64_t>(segment.count, kSourceChunkBytes));
  std::array<std::vector<char>, 2> buffers;
  buffers[0].resize(piece);
  if (segment.count > piece)
    buffers[1].resize(piece);
  std::uint64_t at = segment.offset;
  std::uint64_t left = segment.count;
  auto next_span = [&](std::vector<char>& buffer) {
    return std::span<char>(buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
  };
  // The store is being waited for, not the client.
  conn.deadline_ns.store(overall);
  std::size_t got = co_await ReadSource(readers, *segment.source, next_span(buffers[0]), at);
  for (std::size_t current = 0;; current = 1 - current) {
    if (got == 0)
      co_return false;
    at += got;
    left -= got;
    const std::string_view out(buffers[current].data(), got);
    if (left == 0)
      co_return co_await SendBytes(conn, out, overall, idle_timeout);
    auto sent_then_wait = [&]() -> asio::awaitable<bool> {
      const bool sent = co_await SendBytes(conn, out, overall, idle_timeout);
      conn.deadline_ns.store(overall);
      co_return sent;
    };
    auto [sent, next] =
        co_await (sent_then_wait() &&
                  ReadSource(readers, *segment.source, next_span(buffers[1 - current]), at));
    if (!sent)
      co_return false;
    got = next;
  }
}

}  // namespace

asio::awaitable<bool> SendHeld(Connection& conn, const HeldResponse& answer, std::int64_t overall,
                               std::chrono::nanoseconds idle_timeout, WorkerPool& readers) {
  conn.ExpectProgress(overall, idle_timeout);
  for (const auto& segment : answer.segments()) {
    bool sent = false;
    if (segment.IsBytes())
      sent = co_await SendBytes(conn, segment.bytes, overall, idle_timeout);
    else if (segment.source != nullptr)
      sent = co_await SendSourceRange(conn, segment, overall, idle_timeout, readers);
    else
      sent = co_await SendFileRange(conn, segment, overall, idle_timeout);
    if (!sent)
      co_return false;
  }
  co_return true;
}

}  // namespace tools::http
