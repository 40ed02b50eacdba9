// The health check's answer from the HTTP stack alone: the service's Asio set-up (one event loop
// per I/O thread, connections dealt out by one acceptor, a C++20 coroutine per connection, the
// answer sent at once when the socket takes it) without parsing, routing, contexts, middleware
// or held answers. Beside nginx in the bench it shows what the stack itself costs per request,
// and so how much of the service's cost is its own request handling.
//
//   bench_asio_floor PORT   (answers on 127.0.0.1:PORT until killed)
#include <boost/asio.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 32\r\n"
    "\r\n{\"version\":\"1.20.2\",\"success\":1}";

// Answers every request header on the connection; requests carry no body.
asio::awaitable<void> Serve(tcp::socket socket) {
  char buffer[8192];
  std::size_t held = 0;
  for (;;) {
    auto [read_ec, n] = co_await socket.async_read_some(
        asio::buffer(buffer + held, sizeof buffer - held), asio::as_tuple(asio::use_awaitable));
    if (read_ec)
      co_return;
    held += n;
    for (;;) {
      const std::string_view received(buffer, held);
      const std::size_t end = received.find("\r\n\r\n");
      if (end == std::string_view::npos)
        break;
      boost::system::error_code ec;
      std::size_t sent = socket.write_some(asio::buffer(kAnswer), ec);
      if (ec == asio::error::would_block)
        sent = 0;
      else if (ec)
        co_return;
      if (sent < kAnswer.size()) {
        auto [write_ec, m] = co_await asio::async_write(socket, asio::buffer(kAnswer.substr(sent)),
                                                        asio::as_tuple(asio::use_awaitable));
        if (write_ec)
          co_return;
      }
      held -= end + 4;
      std::memmove(buffer, buffer + end + 4, held);
    }
    if (held == sizeof buffer)
      co_return;  // a header larger than the buffer
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (std::size_t i = 0; i < threads; ++i)
    loops.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor acceptor(*loops.front(), {asio::ip::make_address("127.0.0.1"), port});
  asio::co_spawn(
      *loops.front(),
      [&]() -> asio::awaitable<void> {
        for (std::size_t next = 0;; ++next) {
          asio::io_context& loop = *loops[next % loops.size()];
          auto [ec, socket] =
              co_await acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
          if (ec)
            continue;
          socket.set_option(tcp::no_delay(true), ec);
          socket.non_blocking(true, ec);
          asio::co_spawn(loop, Serve(std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  std::vector<std::thread> running;
  for (auto& loop : loops)
    running.emplace_back([&loop] {
      auto work = asio::make_work_guard(*loop);
      loop->run();
    });
  for (auto& thread : running)
    thread.join();
}
