// A request served as a fiber on the I/O thread runs its database statement without holding the
// thread: while several such statements run, the only I/O thread still answers other requests,
// and each request comes back on that thread.
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/db/test_database.hpp"
#include "tests/http/test_client.hpp"
#include "tests/http/test_server.hpp"
#include "tools/db/pool.hpp"
#include "tools/http/server.hpp"

namespace {

using namespace std::chrono_literals;
using file_storage::testing::TestDatabase;
using test_http::ThreadName;
using tools::http::Placement;
using tools::http::Request;
using tools::http::ResponseWriter;

TEST(LoopFiberDatabaseTest, StatementsOnLoopFibersLeaveTheIoThreadToOtherRequests) {
  FS_REQUIRE_POSTGRES();
  TestDatabase database;
  constexpr int kRequests = 3;
  auto db = tools::db::ConnectDB(database.dsn(), kRequests, kRequests, 0ns);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  {
    // Open the connections beforehand: opening one would move its request to a worker.
    std::vector<std::jthread> openers;
    for (int i = 0; i < kRequests; ++i)
      openers.emplace_back([&] {
        auto r = (*db)->Exec(tools::Context::Background(), "SELECT pg_sleep(0.1)");
        EXPECT_TRUE(r.ok()) << r.error().Text();
      });
  }
  // The statements wait for a lock the test holds, until it has seen them all on the server.
  pqxx::connection holder(database.dsn());
  pqxx::work lock(holder);
  lock.exec("SELECT pg_advisory_xact_lock(42)");
  test_http::RunningServer server(
      [&](Request& r, ResponseWriter& w) {
        if (r.Path() == "/inline") {
          (void)w.Write("inline");
          return;
        }
        const std::string before = ThreadName();
        auto waited = (*db)->Exec(r.context(), "SELECT pg_advisory_xact_lock_shared(42)");
        (void)w.Write(waited.ok() ? before + " " + ThreadName() : waited.error().Text());
      },
      {.io_threads = 1, .worker_threads = 1, .place = [](const Request& r) {
         return r.Path() == "/inline" ? Placement::kInline : Placement::kLoopFiber;
       }});
  std::vector<std::string> answers(kRequests);
  std::vector<std::jthread> clients;
  for (int i = 0; i < kRequests; ++i)
    clients.emplace_back([&, i] { answers[i] = test_http::Get(server.url() + "/statement").body; });
  int running = 0;
  for (int i = 0; i < 1000 && running < kRequests; ++i) {
    std::this_thread::sleep_for(10ms);
    running = database.Query<int>(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = "
        "'active' AND query LIKE '%pg_advisory_xact_lock_shared%' AND pid <> pg_backend_pid()");
  }
  // Every statement is out at once although the server has one I/O thread and one worker.
  EXPECT_EQ(running, kRequests);
  EXPECT_EQ(test_http::Get(server.url() + "/inline").body, "inline");
  lock.commit();
  clients.clear();
  for (const auto& answer : answers)
    EXPECT_EQ(answer, "http-io http-io");
}

}  // namespace
