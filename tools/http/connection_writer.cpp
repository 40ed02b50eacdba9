#include "tools/http/connection_writer.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/core/fd_io.hpp"
#include "tools/core/worker_pool.hpp"
#include "tools/http/connection.hpp"
#include "tools/http/held_response.hpp"
#include "tools/http/range_source.hpp"
#include "tools/http/spool.hpp"

namespace tools::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Bytes of a source read per call; an answer being sent holds one such buffer going out and
// one being read. Pieces of 4 MiB keep the hand-overs between the I/O thread and the worker that
// reads a remote store few: with 1 MiB pieces an S3 download reached only two thirds of the rate
// of the same GET straight from the store.
constexpr std::size_t kSourceChunkBytes = 4 << 20;

// Sends what the socket takes now of `rest`, without waiting; returns how many bytes went.
// `flags` may add MSG_MORE.
std::size_t SendNow(Connection& conn, std::string_view rest, int flags = 0) {
  std::size_t sent = 0;
  while (sent < rest.size()) {
    const ssize_t n = RetryOnEintr([&] {
      return ::send(conn.socket.native_handle(), rest.data() + sent, rest.size() - sent,
                    MSG_DONTWAIT | MSG_NOSIGNAL | flags);
    });
    if (n <= 0)
      break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Writes all of `rest`. Most answers fit in the socket's buffer at once: that is tried before
// suspending.
asio::awaitable<bool> SendBytes(Connection& conn, std::string_view rest, std::int64_t overall,
                                std::chrono::nanoseconds idle_timeout) {
  rest.remove_prefix(SendNow(conn, rest));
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

// The reads of one source range, one at a time on workers. A read still running when the answer
// ends early (the client left, the send failed) finishes into a buffer it shares; the request's
// context ends with the answer and cuts such a read short.
struct SourceReads {
  // (piece, bytes) of each read that ended, 0 bytes when it failed or the source ended early; or
  // (piece, kClientStirred) when the client's socket became readable while the piece was read.
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t,
                                                           std::size_t)>;
  static constexpr std::size_t kClientStirred = std::numeric_limits<std::size_t>::max();

  SourceReads(const asio::any_io_executor& executor, std::shared_ptr<RangeSource> from,
              MemoryBudget* budget, std::size_t piece, std::uint64_t pieces)
      // Never more waiting than a read, the watch of its piece and one of the piece before.
      : source(std::move(from)), memory(budget), done(executor, 4) {
    // One buffer always, so that the answer goes on; a second, read while the first goes out,
    // as far as the memory budget of all answers allows.
    buffers.resize(pieces > 1 && memory.TryGrow(piece) ? 2 : 1);
    for (auto& buffer : buffers)
      buffer.resize(piece);
  }

  std::shared_ptr<RangeSource> source;
  BudgetShare memory;
  std::vector<std::vector<char>> buffers;  // piece i goes into buffers[i % buffers.size()]
  Done done;
};

// Waits for the read of piece `index`: its bytes, or nothing when it failed or the client left
// meanwhile. The answer then ends at once and with it the request's context, which cuts the read
// short: a stalled store would otherwise hold it until its own time-out.
asio::awaitable<std::optional<std::size_t>> AwaitPiece(Connection& conn,
                                                       const std::shared_ptr<SourceReads>& reads,
                                                       std::uint64_t index) {
  conn.socket.async_wait(tcp::socket::wait_read, [reads, index](boost::system::error_code ec) {
    if (!ec)
      reads->done.try_send(boost::system::error_code(), index, SourceReads::kClientStirred);
  });
  for (;;) {
    auto [ec, at, got] = co_await reads->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return std::nullopt;
    if (at != index)
      continue;  // the watch of an earlier piece, which fired as it ended
    if (got == SourceReads::kClientStirred) {
      char byte = 0;
      const ssize_t n = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      // The end of the stream or a failure: the client left. Bytes are a request sent ahead,
      // which waits for this answer.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        co_return std::nullopt;
      continue;
    }
    boost::system::error_code ignored;
    conn.socket.cancel(ignored);
    if (got == 0)
      co_return std::nullopt;
    co_return got;
  }
}

// Sends a range of a source as it is read, front to back: while one piece goes out the next is
// read on a worker, so neither the store nor the client waits for the other longer than a piece
// takes, and no worker waits for the client. The source is told where the range ends, so that a
// store can send all of it in one answer.
asio::awaitable<bool> SendSourceRange(Connection& conn, const HeldResponse::Segment& segment,
                                      std::int64_t overall, std::chrono::nanoseconds idle_timeout,
                                      WorkerPool& readers, MemoryBudget* budget) {
  if (segment.count == 0)
    co_return true;
  const auto piece =
      static_cast<std::size_t>(std::min<std::uint64_t>(segment.count, kSourceChunkBytes));
  const std::uint64_t pieces = (segment.count + piece - 1) / piece;
  auto reads = std::make_shared<SourceReads>(co_await asio::this_coro::executor, segment.source,
                                             budget, piece, pieces);
  const std::size_t slots = reads->buffers.size();
  const std::uint64_t end = segment.offset + segment.count;
  auto start_read = [&](std::uint64_t index) {
    const std::uint64_t at = index * piece;
    const std::span<char> into(reads->buffers[index % slots].data(),
                               std::min<std::uint64_t>(piece, segment.count - at));
    readers.Post([reads, into, offset = segment.offset + at, end, index] {
      auto n = reads->source->ReadAt(into, offset, end);
      // A piece that comes short is not the last one's end: the source ended early.
      reads->done.try_send(boost::system::error_code(), index,
                           n.ok() && *n == into.size() ? *n : 0);
    });
  };
  start_read(0);
  for (std::uint64_t next = 0; next < pieces; ++next) {
    // The store is being waited for, not the client.
    conn.SetDeadline(overall);
    const std::optional<std::size_t> got = co_await AwaitPiece(conn, reads, next);
    if (!got)
      co_return false;
    const bool more = next + 1 < pieces;
    if (more && slots > 1)
      start_read(next + 1);
    if (!co_await SendBytes(conn, std::string_view(reads->buffers[next % slots].data(), *got),
                            overall, idle_timeout))
      co_return false;
    if (more && slots == 1)
      start_read(next + 1);
  }
  co_return true;
}

}  // namespace

SentNow SendHeldNow(Connection& conn, const HeldResponse& answer) {
  SentNow sent;
  const HeldResponse::Segments& segments = answer.segments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const HeldResponse::Segment& segment = segments[i];
    if (!segment.IsBytes())
      return sent;
    // Bytes right before a range of a file (a download's headers) wait in the socket for the
    // sendfile that SendHeld makes next: a small file then leaves with its headers in one TCP
    // segment, not two, and its client wakes once.
    const bool file_follows =
        i + 1 < segments.size() && segments[i + 1].fd >= 0 && segments[i + 1].count > 0;
    const std::size_t n = SendNow(conn, segment.bytes, file_follows ? MSG_MORE : 0);
    sent.bytes += n;
    if (n < segment.bytes.size())
      return sent;
  }
  sent.whole = true;
  return sent;
}

asio::awaitable<bool> SendHeld(Connection& conn, const HeldResponse& answer, std::uint64_t sent,
                               std::int64_t overall, std::chrono::nanoseconds idle_timeout,
                               WorkerPool& readers, MemoryBudget* budget) {
  conn.ExpectProgress(overall, idle_timeout);
  for (const auto& segment : answer.segments()) {
    bool done = false;
    if (segment.IsBytes()) {
      // Only bytes at the answer's front went out before.
      const std::size_t skip =
          static_cast<std::size_t>(std::min<std::uint64_t>(sent, segment.bytes.size()));
      sent -= skip;
      done = skip == segment.bytes.size() ||
             co_await SendBytes(conn, std::string_view(segment.bytes).substr(skip), overall,
                                idle_timeout);
    } else if (segment.source != nullptr) {
      done = co_await SendSourceRange(conn, segment, overall, idle_timeout, readers, budget);
    } else {
      done = co_await SendFileRange(conn, segment, overall, idle_timeout);
    }
    if (!done)
      co_return false;
  }
  co_return true;
}

}  // namespace tools::http
