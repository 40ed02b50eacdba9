// Hands blocking work from a connection's coroutine to the server's worker pool. Internal to
// tools/http: it exposes Asio.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "tools/core/worker_pool.hpp"

namespace tools::http {

// Runs `fn` on the worker pool and resumes the awaiting coroutine right there with the result.
// The coroutine then goes on from the worker (a server sends the answer, most fit the socket's
// buffer at once, and starts reading the next request) and moves back to its event loop only
// when an operation has to wait: handing the result back to the loop instead would wake the
// loop's thread once more for every request. Operations started from the worker complete on
// the connection's loop as always, and nothing else touches the connection meanwhile: the loop
// only cuts it off, which is safe from any thread.
template <class R, class Fn>
boost::asio::awaitable<R> OnWorker(WorkerPool& pool, Fn fn) {
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      [&pool, fn = std::move(fn)](auto handler) mutable {
        pool.Post([fn = std::move(fn), handler = std::move(handler)]() mutable {
          std::move(handler)(fn());
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace tools::http
