// Requests served as fibers on the I/O thread: their socket waits yield the thread to the other
// connections, leaving the loop moves them to a worker, and past the limit they go to workers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/test_client.hpp"
#include "tests/http/test_server.hpp"
#include "tools/core/ready_wait.hpp"
#include "tools/core/unique_fd.hpp"
#include "tools/http/server.hpp"

namespace {

using namespace std::chrono_literals;
using test_http::ThreadName;
using tools::http::Placement;
using tools::http::Request;
using tools::http::ResponseWriter;

// One pipe per request: a descriptor is waited on by one request at a time, as a pooled
// database connection is.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = tools::UniqueFd(fds[0]);
    write_end = tools::UniqueFd(fds[1]);
  }
  void Send(char c) const { EXPECT_EQ(::write(write_end.get(), &c, 1), 1); }
  tools::UniqueFd read_end;
  tools::UniqueFd write_end;
};

// "/wait/<n>" waits for pipe n and answers the byte it reads with the thread it ran on;
// "/inline" answers at once on the I/O thread.
struct Fixture {
  explicit Fixture(std::size_t max_fibers)
      : server(
            [this](Request& r, ResponseWriter& w) {
              if (r.Path() == "/inline") {
                (void)w.Write("inline");
                return;
              }
              const Pipe& pipe = pipes.at(std::stoul(r.Path().substr(6)));
              const std::string before = ThreadName();
              ++waiting;
              if (auto s = tools::WaitReady(pipe.read_end.get(), tools::Readiness::kRead);
                  !s.ok()) {
                (void)w.Write("wait failed: " + s.error().Text());
                return;
              }
              char c = 0;
              EXPECT_EQ(::read(pipe.read_end.get(), &c, 1), 1);
              (void)w.Write(std::string(1, c) + " " + before + " " + ThreadName());
            },
            {.io_threads = 1,
             .worker_threads = 2,
             .place =
                 [](const Request& r) {
                   return r.Path() == "/inline" ? Placement::kInline : Placement::kLoopFiber;
                 },
             .max_loop_fibers = max_fibers}) {}

  void AwaitWaiting(int n) const {
    for (int i = 0; i < 1000 && waiting < n; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(waiting, n);
  }

  std::array<Pipe, 2> pipes;
  std::atomic<int> waiting{0};
  test_http::RunningServer server;
};

TEST(LoopFiberTest, SocketWaitsYieldTheIoThreadToOtherRequests) {
  Fixture f(16);
  std::vector<std::string> answers(2);
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i)
    clients.emplace_back([&, i] {
      answers[i] = test_http::Get(f.server.url() + "/wait/" + std::to_string(i)).body;
    });
  f.AwaitWaiting(2);
  // Both requests wait on the only I/O thread, which still serves others.
  EXPECT_EQ(test_http::Get(f.server.url() + "/inline").body, "inline");
  f.pipes[1].Send('b');
  f.pipes[0].Send('a');
  for (auto& c : clients)
    c.join();
  EXPECT_EQ(answers[0], "a http-io http-io");
  EXPECT_EQ(answers[1], "b http-io http-io");
}

TEST(LoopFiberTest, ASocketAlreadyReadyIsReadOnTheLoopAtOnce) {
  Fixture f(16);
  f.pipes[0].Send('r');
  EXPECT_EQ(test_http::Get(f.server.url() + "/wait/0").body, "r http-io http-io");
  // The look that found it ready left nothing registered that a later wait would trip over.
  std::string answer;
  std::thread client([&] { answer = test_http::Get(f.server.url() + "/wait/0").body; });
  f.AwaitWaiting(2);
  EXPECT_EQ(test_http::Get(f.server.url() + "/inline").body, "inline");
  f.pipes[0].Send('s');
  client.join();
  EXPECT_EQ(answer, "s http-io http-io");
}

TEST(LoopFiberTest, FibersPastTheLimitAreServedByWorkers) {
  Fixture f(1);
  std::vector<std::string> answers(2);
  std::thread first([&] { answers[0] = test_http::Get(f.server.url() + "/wait/0").body; });
  f.AwaitWaiting(1);
  std::thread second([&] { answers[1] = test_http::Get(f.server.url() + "/wait/1").body; });
  f.AwaitWaiting(2);
  f.pipes[1].Send('b');
  second.join();
  f.pipes[0].Send('a');
  first.join();
  EXPECT_EQ(answers[0], "a http-io http-io");
  EXPECT_NE(answers[1].find("b "), std::string::npos) << answers[1];
  EXPECT_EQ(answers[1].find("http-io"), std::string::npos) << "served on the loop: " << answers[1];
}

TEST(LoopFiberTest, LeavingTheLoopMovesTheRestOfTheRequestToAWorker) {
  std::atomic<bool> left{false};
  std::atomic<bool> release{false};
  test_http::RunningServer s(
      [&](Request& r, ResponseWriter& w) {
        if (r.Path() == "/inline") {
          (void)w.Write("inline");
          return;
        }
        const std::string before = ThreadName();
        tools::LeaveEventLoop();
        left = true;
        // Blocking here holds a worker, not the loop.
        for (int i = 0; i < 1000 && !release; ++i)
          std::this_thread::sleep_for(5ms);
        (void)w.Write(before + " " + (ThreadName() == "http-io" ? "loop" : "worker"));
      },
      {.io_threads = 1, .place = [](const Request& r) {
         return r.Path() == "/inline" ? Placement::kInline : Placement::kLoopFiber;
       }});
  std::string answer;
  std::thread client([&] { answer = test_http::Get(s.url() + "/leave").body; });
  for (int i = 0; i < 1000 && !left; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(left);
  EXPECT_EQ(test_http::Get(s.url() + "/inline").body, "inline");
  release = true;
  client.join();
  EXPECT_EQ(answer, "http-io worker");
}

TEST(LoopFiberTest, ShutdownWaitsForARequestSuspendedOnItsSocket) {
  auto f = std::make_unique<Fixture>(16);
  std::string answer;
  std::thread client([&] { answer = test_http::Get(f->server.url() + "/wait/0").body; });
  f->AwaitWaiting(1);
  std::thread stop([&] {
    std::this_thread::sleep_for(50ms);
    f->pipes[0].Send('z');
  });
  // Stopping the server must let the suspended request finish and answer.
  EXPECT_TRUE(f->server.server().Shutdown(tools::Context::Background()).ok());
  (void)f->server.Join();
  stop.join();
  client.join();
  EXPECT_EQ(answer, "z http-io http-io");
}

}  // namespace
