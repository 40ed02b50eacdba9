#include "tools/core/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tools/core/unique_fd.hpp"

namespace tools {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

// Makes SIGUSR1 interrupt blocking calls (no SA_RESTART) for the life of the object, so that a
// write into a full pipe returns what it wrote so far, or EINTR when it wrote nothing.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    EXPECT_EQ(::sigaction(SIGUSR1, &action, &saved_), 0);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// A named temporary file, removed at the end.
class TempFile {
 public:
  TempFile() {
    std::string pattern = ::testing::TempDir() + "fd_io-XXXXXX";
    fd_ = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
    EXPECT_TRUE(fd_.valid());
    ::unlink(pattern.c_str());
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// The pipe holds one page, the reader takes small pieces and interrupts the writer before each:
// the writer's calls come back short or with EINTR many times, and every byte must still arrive
// once and in order.
TEST(WriteAll, CompletesShortAndInterruptedWrites) {
  InterruptingSignal signal;
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096), 0);
  const std::string data = Pattern(1 << 20);

  std::atomic<pthread_t> writer_thread{};
  std::atomic<bool> writing{true};
  Status written = Ok();
  std::thread writer([&] {
    writer_thread = ::pthread_self();
    written = WriteAll(pipe.write_end.get(), data, "pipe");
    writing = false;
    pipe.write_end = UniqueFd();
  });
  while (writer_thread.load() == pthread_t{})
    std::this_thread::yield();

  std::string received;
  std::array<char, 1000> buf;
  for (;;) {
    if (writing)
      ::pthread_kill(writer_thread, SIGUSR1);
    const ssize_t n =
        RetryOnEintr([&] { return ::read(pipe.read_end.get(), buf.data(), buf.size()); });
    ASSERT_GE(n, 0);
    if (n == 0)
      break;
    received.append(buf.data(), static_cast<std::size_t>(n));
  }
  writer.join();
  ASSERT_TRUE(written.ok()) << written.error().Text();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(WriteAll, ReportsTheFailedWriteWithItsErrno) {
  Pipe pipe;
  const Status st = WriteAll(pipe.read_end.get(), "x", "spool");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write spool: Bad file descriptor");
  EXPECT_EQ(st.error().Errno(), EBADF);
}

TEST(WriteAllAt, WritesAtTheOffsetWithoutMovingThePosition) {
  TempFile file;
  ASSERT_TRUE(WriteAll(file.fd(), "0123456789", "file").ok());
  ASSERT_TRUE(WriteAllAt(file.fd(), "abc", 4, "file").ok());
  ASSERT_TRUE(WriteAllAt(file.fd(), "XY", 12, "file").ok());  // past the end leaves a hole
  ASSERT_TRUE(WriteAll(file.fd(), "!", "file").ok());         // still at 10
  std::array<char, 32> buf{};
  auto got = ReadFullAt(file.fd(), buf, 0, "file");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(std::string(buf.data(), *got), std::string("0123abc789!\0XY", 14));
}

TEST(ReadFullAt, Table) {
  TempFile file;
  ASSERT_TRUE(WriteAll(file.fd(), "0123456789", "file").ok());
  struct Case {
    std::size_t size;
    std::uint64_t offset;
    std::string want;
  };
  const Case cases[] = {
      {4, 0, "0123"}, {4, 8, "89"}, {16, 0, "0123456789"}, {4, 10, ""}, {4, 100, ""}, {0, 3, ""},
  };
  for (const auto& c : cases) {
    std::string buf(c.size, '\0');
    auto got = ReadFullAt(file.fd(), buf, c.offset, "file");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(buf.substr(0, *got), c.want) << c.size << "@" << c.offset;
  }
  Pipe pipe;
  std::array<char, 4> buf;
  auto failed = ReadFullAt(pipe.read_end.get(), buf, 0, "archive");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "read archive: Illegal seek");
}

// A read blocked on an empty pipe is interrupted until the call has been made again at least
// once; only then does the byte arrive, which the retried call must return.
TEST(RetryOnEintr, RepeatsTheCallAfterASignal) {
  InterruptingSignal signal;
  Pipe pipe;
  std::atomic<pthread_t> reader_thread{};
  std::atomic<int> calls{0};
  ssize_t result = 0;
  char byte = 0;
  std::thread reader([&] {
    reader_thread = ::pthread_self();
    result = RetryOnEintr([&] {
      ++calls;
      return ::read(pipe.read_end.get(), &byte, 1);
    });
  });
  while (reader_thread.load() == pthread_t{})
    std::this_thread::yield();
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (calls < 2 && std::chrono::steady_clock::now() < give_up) {
    ::pthread_kill(reader_thread, SIGUSR1);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(::write(pipe.write_end.get(), "z", 1), 1);
  reader.join();
  EXPECT_GE(calls, 2);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(byte, 'z');
}

}  // namespace
}  // namespace tools
