// Shared flushes: a caller is never answered by a flush that started before it called, callers
// that arrive during a flush share the next one, and every caller of a round gets its result.
#include "src/repository/shared_sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/storage/temp_root.hpp"
#include "tools/core/unique_fd.hpp"

namespace file_storage::repository {
namespace {

using namespace std::chrono_literals;
using testing::TempRoot;
using tools::UniqueFd;

TEST(SharedSyncTest, CallersArrivingDuringAFlushShareTheNextOneAndAllGetItsResult) {
  SharedSync sync;
  std::atomic<int> flushes = 0;
  std::promise<void> release_first;
  std::shared_future<void> first_released = release_first.get_future().share();
  std::promise<void> first_started;

  // The first caller's flush runs until the test lets it end; its result is success.
  std::thread first([&] {
    const tools::Status status = sync.Sync([&]() -> tools::Status {
      ++flushes;
      first_started.set_value();
      first_released.wait();
      return tools::Ok();
    });
    EXPECT_TRUE(status.ok());
  });
  first_started.get_future().wait();

  // These callers wrote after the first flush started: its success must not answer them. The
  // flush run for them fails, and each of them is told so.
  constexpr int kLate = 6;
  std::atomic<int> arrived = 0;
  std::vector<std::future<tools::Status>> late;
  for (int i = 0; i < kLate; ++i)
    late.push_back(std::async(std::launch::async, [&] {
      ++arrived;
      return sync.Sync([&]() -> tools::Status {
        return tools::Error("flush " + std::to_string(++flushes) + " failed");
      });
    }));
  while (arrived < kLate)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(1s);  // they are waiting inside Sync by now
  release_first.set_value();
  first.join();

  for (auto& status : late) {
    const tools::Status got = status.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "flush 2 failed");
  }
  EXPECT_EQ(flushes, 2) << "the late callers share one flush";

  // A caller alone flushes at once, and later rounds are unaffected by the failed one.
  EXPECT_TRUE(sync.Sync([&]() -> tools::Status {
                    ++flushes;
                    return tools::Ok();
                  })
                  .ok());
  EXPECT_EQ(flushes, 3);
}

TEST(SharedSyncTest, UnderConcurrentCallersEachIsAnsweredByAFlushThatCoversItsWrite) {
  // Each caller "writes" (takes the next sequence number), then syncs. A flush covers the
  // writes made before it started; a caller must be answered by a flush that covers its own.
  SharedSync sync;
  std::atomic<int> written = 0;
  std::atomic<int> flushes = 0;
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 300;
  std::vector<std::thread> threads;
  std::atomic<int> uncovered = 0;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        const int mine = ++written;
        const tools::Status status = sync.Sync([&]() -> tools::Status {
          ++flushes;
          const int upto = written.load();
          std::this_thread::sleep_for(50us);
          return tools::Error(std::to_string(upto));
        });
        if (std::stoi(status.error().Text()) < mine)
          ++uncovered;
      }
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(uncovered, 0);
  EXPECT_LT(flushes, kThreads * kCallsEach) << "concurrent callers share flushes";
}

TEST(SharedSyncTest, DirectoriesAreFlushedThroughAnyOfTheirDescriptors) {
  TempRoot root;
  SharedDirectorySyncs syncs;
  UniqueFd path_fd(::open(root.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd read_fd(::open(root.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(path_fd.valid() && read_fd.valid());

  std::vector<std::future<tools::Status>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return syncs.Sync(i % 2 == 0 ? path_fd.get() : read_fd.get());
    }));
  for (auto& call : calls)
    EXPECT_TRUE(call.get().ok());

  const tools::Status closed = syncs.Sync(-1);
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().Text().find("stat directory"), std::string::npos)
      << closed.error().Text();
}

}  // namespace
}  // namespace file_storage::repository
