/*
 * Starts real servers on the loopback address and checks what they put on the wire, how they share
 * out handlers between threads, and how they stop. A test gives RunningServer a handler, at times
 * with limits such as one worker, then talks to it through the client helpers, or with raw bytes
 * where framing, pipelining or a silent client matters. Handler and test body run on different
 * threads and meet through atomics: the handler flags that it has entered, the test waits for that
 * before it acts, then releases the handler and joins the client thread. FakeSource and
 * ContextBoundSource play a store that is read after the handler has returned, and keep counts for
 * the test to check.
 */
#include "tools/http/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "tests/http/test_client.hpp"
#include "tests/http/test_server.hpp"
#include "tools/core/fd_io.hpp"
#include "tools/http/range_source.hpp"

namespace {

using namespace std::chrono_literals;

using tools::http::Placement;
using tools::http::Request;
using tools::http::ResponseWriter;

// Reads the whole body in small pieces and answers "<bytes> <sum of byte values mod 2^32>".
void CountBody(Request& r, ResponseWriter& w) {
  std::uint64_t total = 0;
  std::uint32_t sum = 0;
  char buf[7001];
  while (true) {
    auto n = r.Body().Read(buf, sizeof buf);
    // An error and the end of the body both end the loop, so a failed read shows up as a total
    // that is too small rather than as an error status.
    if (!n || *n == 0)
      break;
    total += *n;
    // The cast matters where char is signed: a byte of 200 would otherwise be added as -56.
    for (std::size_t i = 0; i < *n; ++i)
      sum += static_cast<unsigned char>(buf[i]);
  }
  (void)w.Write(std::to_string(total) + " " + std::to_string(sum));
}

TEST(JoinHostPortTest, BracketsIPv6Literals) {
  // An IPv6 address has colons of its own, so without brackets the port could not be told from the
  // last group.
  EXPECT_EQ(tools::http::JoinHostPort("::1", "6007"), "[::1]:6007");
  EXPECT_EQ(tools::http::JoinHostPort("127.0.0.1", "6007"), "127.0.0.1:6007");
}

TEST(ServerTest, StreamsRequestBodiesOfFixedAndChunkedLength) {
  test_http::RunningServer s(CountBody);
  std::string body(5 * 1024 * 1024 + 3, '\0');
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The low byte of i * 7 runs through all 256 values before it repeats. The 5242883 bytes sum
    // to 20480 * 32640 + 0 + 7 + 14 = 668467221, so the 32-bit sum does not wrap here.
    body[i] = static_cast<char>(i * 7);
    sum += static_cast<unsigned char>(body[i]);
  }
  auto r = test_http::Do({.method = "PUT", .url = s.url() + "/x", .body = body});
  EXPECT_EQ(r.body, std::to_string(body.size()) + " " + std::to_string(sum));
  // The same handler now gets two chunks, of 3 and 2 bytes, ended by the chunk of size zero.
  std::string raw = test_http::RawExchange(
      "127.0.0.1", s.port(),
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // "abcde" is 97 + 98 + 99 + 100 + 101 = 495 over 5 bytes. Counting chunk sizes or line ends as
  // body would change both numbers.
  EXPECT_NE(raw.find("\r\n\r\n5 495"), std::string::npos) << raw;
}

TEST(ServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  test_http::RunningServer s([](Request& r, ResponseWriter& w) { (void)w.Write(r.Path()); });
  // Only the second request asks for the connection to be closed, so the first must leave it open
  // for the second to be answered at all.
  std::string raw = test_http::RawExchange("127.0.0.1", s.port(),
                                           "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two "
                                           "HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Each path is four bytes long, and a length on the answer is what lets a client find where the
  // next one starts on the same connection.
  auto one = raw.find("Content-Length: 4\r\n");
  auto first = raw.find("/one");
  auto second = raw.find("/two");
  EXPECT_NE(one, std::string::npos) << raw;
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

TEST(ServerTest, ReadsABodyAndTheRequestPipelinedRightBehindIt) {
  test_http::RunningServer s([](Request& r, ResponseWriter& w) {
    (void)w.Write(r.Path() + " ");
    CountBody(r, w);
  });
  // Large enough that it is read in several pieces, and sent in one go with the next request,
  // whose start the last piece's read takes in too.
  const std::string body(200 * 1024 + 1, 'b');
  std::string raw = test_http::RawExchange(
      "127.0.0.1", s.port(),
      "PUT /one HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body + "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // 'b' is 98, so the expected text is "/one 204801 20070498". One byte too many or too few taken
  // from the stream would change it.
  const auto first =
      raw.find("/one " + std::to_string(body.size()) + " " + std::to_string(body.size() * 'b'));
  // A request without a body ends at the first read. Zeros here show that no byte of the first
  // body was left over for the second request.
  const auto second = raw.find("/two 0 0");
  EXPECT_NE(first, std::string::npos) << raw;
  EXPECT_NE(second, std::string::npos) << raw;
  EXPECT_LT(first, second);
}

TEST(ServerTest, SendsSmallBodiesWithLengthAndLargeOnesInChunks) {
  test_http::RunningServer s([](Request& r, ResponseWriter& w) {
    // The handler sets no length itself: /small makes one write of 10 bytes and /big makes 10000
    // of them, and the server picks the framing from what it has been given.
    std::size_t n = r.Path() == "/big" ? 100000 : 10;
    for (std::size_t i = 0; i < n; i += 10)
      (void)w.Write("0123456789");
  });
  auto small = test_http::Get(s.url() + "/small");
  EXPECT_EQ(small.headers.Get("Content-Length"), "10");
  auto big = test_http::Get(s.url() + "/big");
  EXPECT_EQ(big.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(big.body.size(), 100000u);
  // HEAD runs the same handler, so the length must match that of GET although the body is held
  // back.
  auto head = test_http::Do({.method = "HEAD", .url = s.url() + "/small"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "10");
  EXPECT_TRUE(head.body.empty());
}

TEST(ServerTest, RejectsHeaderBlocksOverOneMebibyte) {
  test_http::RunningServer s([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  // 1100 KiB is 1126400 bytes, over the limit of 1048576, while the 900 KiB used further down is
  // 921600 and stays below it even with the other headers.
  std::string big(1100 * 1024, 'a');
  std::string raw = test_http::RawExchange(
      "127.0.0.1", s.port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n");
  // rfind with position 0 can match only at the very start, which makes it a prefix test that does
  // not search the rest of the text.
  EXPECT_EQ(raw.rfind("HTTP/1.1 431", 0), 0u) << raw.substr(0, 100);
  std::string fits(900 * 1024, 'a');
  raw = test_http::RawExchange(
      "127.0.0.1", s.port(),
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + fits + "\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw.substr(0, 100);
}

// Reads from `fd` until the peer closes it or nothing comes for a second.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // The second starts anew with each piece, so a slow answer is still read whole. On a
    // connection the server keeps alive, this timeout is what ends the call.
    if (::poll(&p, 1, 1000) <= 0)
      break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset; what came before
    // either is still returned.
    if (n <= 0)
      break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(ServerTest, HeadersAreReadWhateverPiecesTheyArriveInAndBrokenOnesAreRefused) {
  test_http::RunningServer s([](Request& r, ResponseWriter& w) { (void)w.Write(r.Path()); });
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent with a pause between them, then the client stops
    bool close_after;                 // the client shuts its side after the last piece
    std::string answer_starts;        // empty: the connection is closed without an answer
  };
  const std::vector<Case> cases = {
      {"one byte at a time",
       {"G", "E", "T", " ", "/", "a", " ", "H", "TTP/1.1\r", "\n", "Host: x\r\n", "\r", "\n"},
       false,
       "HTTP/1.1 200"},
      {"split inside a field and before the blank line",
       {"GET /b HTTP/1.1\r\nHo", "st: x\r\nConnection: cl", "ose\r\n", "\r\n"},
       false,
       "HTTP/1.1 200"},
      {"a broken request line", {"GET /c HTTP/1.1 junk\r\nHost: x\r\n\r\n"}, false, "HTTP/1.1 400"},
      {"a header cut short by the client",
       {"GET /d HTTP/1.1\r\nHost: x\r\n"},
       true,
       "HTTP/1.1 400"},
      {"a request line cut short by the client", {"GET /d HT"}, true, "HTTP/1.1 400"},
      {"nothing sent before the client leaves", {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a connection of its own, since a refused or half-closed one cannot carry the
    // next case.
    tools::UniqueFd fd = test_http::SendOnNewConnection("127.0.0.1", s.port(), "");
    ASSERT_TRUE(fd.valid());
    for (const auto& piece : c.pieces) {
      // The server may already have closed its side. MSG_NOSIGNAL turns that into a failed
      // assertion instead of a SIGPIPE that would kill the whole test program.
      ASSERT_EQ(::send(fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(piece.size()));
      // Without the pause the kernel could join the pieces, and the server would get the header in
      // one read.
      std::this_thread::sleep_for(5ms);
    }
    // Shuts only the sending side: the server sees the end of the input but can still deliver its
    // 400 on the same socket.
    if (c.close_after)
      ::shutdown(fd.get(), SHUT_WR);
    const std::string raw = ReadToEnd(fd.get());
    // Needs a branch of its own, because the prefix test below succeeds for an empty prefix
    // whatever was received.
    if (c.answer_starts.empty()) {
      EXPECT_EQ(raw, "");
    } else {
      EXPECT_EQ(raw.rfind(c.answer_starts, 0), 0u) << raw;
    }
  }
  // The connection that got its header in pieces was answered with its own path.
  tools::UniqueFd fd = test_http::SendOnNewConnection("127.0.0.1", s.port(), "GET /e HTTP/1.1\r\n");
  // Gives the server time to take in the request line alone before the rest follows.
  std::this_thread::sleep_for(5ms);
  const std::string rest = "Host: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(rest.size()));
  const std::string raw = ReadToEnd(fd.get());
  EXPECT_NE(raw.find("\r\n\r\n/e"), std::string::npos) << raw;
}
TEST(ServerTest, AnswersExpectContinueWhenTheHandlerReadsTheBody) {
  test_http::RunningServer s(CountBody);
  std::string raw = test_http::RawExchange(
      "127.0.0.1", s.port(),
      "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\nConnection: "
      "close\r\n\r\nabc");
  // The interim answer must come first and once, directly followed by the final one. CountBody's
  // read of the body is what calls for it.
  EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << raw;
}

TEST(ServerTest, InlineRequestsAreAnsweredWhileEveryWorkerIsBusy) {
  std::atomic<bool> slow_entered{false};
  std::atomic<bool> release_slow{false};
  std::atomic<bool> slow_was_running{false};
  test_http::RunningServer s(
      [&](Request& r, ResponseWriter& w) {
        if (r.Path() == "/slow") {
          slow_entered = true;
          // At most 1000 waits of 10 ms, so a test that fails before the release ends after some
          // 10 seconds instead of hanging.
          for (int i = 0; i < 1000 && !release_slow; ++i)
            std::this_thread::sleep_for(10ms);
          (void)w.Write("slow");
          return;
        }
        // Taken while the inline handler runs: true only if /slow has entered and has not been
        // released, which proves the overlap without measuring time.
        slow_was_running = slow_entered && !release_slow;
        (void)w.Write("inline");
      },
      {.worker_threads = 1, .place = [](const Request& r) {
         return r.Path() == "/inline" ? Placement::kInline : Placement::kWorker;
       }});
  std::thread client([&] { EXPECT_EQ(test_http::Get(s.url() + "/slow").body, "slow"); });
  // The inline request must not go out before the worker is taken, or it would prove nothing.
  while (!slow_entered)
    std::this_thread::sleep_for(5ms);
  // The only worker is taken: an inline request must not wait for it.
  EXPECT_EQ(test_http::Get(s.url() + "/inline").body, "inline");
  EXPECT_TRUE(slow_was_running);
  // Has to come before the join, since the client thread waits for an answer that /slow writes
  // only after its loop ends.
  release_slow = true;
  client.join();
}

TEST(ServerTest, WorkerLoadCountsRunningAndWaitingHandlers) {
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  test_http::RunningServer s(
      [&](Request&, ResponseWriter& w) {
        ++entered;
        for (int i = 0; i < 1000 && !release; ++i)
          std::this_thread::sleep_for(10ms);
        (void)w.Write("done");
      },
      {.worker_threads = 1});
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i)
    clients.emplace_back([&] { EXPECT_EQ(test_http::Get(s.url() + "/").body, "done"); });
  tools::http::WorkerLoad load;
  // The three requests arrive at their own pace, so the load is polled for up to 5 seconds until
  // one handler runs and two wait.
  for (int i = 0; i < 500 && !(load.busy == 1 && load.queued == 2); ++i) {
    std::this_thread::sleep_for(10ms);
    load = s.server().Workers();
  }
  EXPECT_EQ(load.busy, 1u);
  EXPECT_EQ(load.queued, 2u);
  // The two queued requests are counted as load although their handlers have not been called.
  EXPECT_EQ(entered, 1);
  release = true;
  for (auto& c : clients)
    c.join();
  // Read straight after the joins without a wait: a handler must have left the count by the time
  // its client has the whole answer.
  load = s.server().Workers();
  EXPECT_EQ(load.busy + load.queued, 0u);
}

TEST(ServerTest, AHandlerCanTakeTheConnectionOverInsteadOfAnswering) {
  test_http::RunningServer s([&](Request& r, ResponseWriter& w) {
    (void)w.Write("the answer the server must not send");
    // The callback owns the socket through its parameter, so the connection closes when it
    // returns, and that ends the client's read.
    r.TakeConnection([](tools::UniqueFd socket, std::string buffered) {
      // Written by the new owner, with the bytes the server had read past the request.
      std::string out = "taken:" + buffered;
      (void)::send(socket.get(), out.data(), out.size(), MSG_NOSIGNAL);
    });
  });
  // A second request pipelined behind the first is the new owner's to read.
  std::string got = test_http::RawExchange(
      "127.0.0.1", s.port(),
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  // The second request arrives as raw bytes, neither parsed nor dropped, and nothing of the text
  // written before the takeover is sent.
  EXPECT_EQ(got, "taken:GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  // The server has forgotten the connection: it still serves others.
  EXPECT_EQ(test_http::RawExchange("127.0.0.1", s.port(), "GET /c HTTP/1.1\r\nHost: x\r\n\r\n"),
            "taken:");
}

TEST(ServerTest, RequestsWithABodyGoToAWorkerEvenWhenInlineIsOffered) {
  std::atomic<int> asked{0};
  test_http::RunningServer s(CountBody, {.place = [&](const Request&) {
                               ++asked;
                               return Placement::kInline;
                             }});
  // Reading a body may wait on the client: such a request is not even offered.
  auto r = test_http::Do({.method = "PUT", .url = s.url() + "/", .body = "abc"});
  // "abc" is 97 + 98 + 99 = 294. The answer is right while the counter stays at zero, so the
  // request ran without place being asked.
  EXPECT_EQ(r.body, "3 294");
  EXPECT_EQ(asked.load(), 0);
  // The same server does ask about a request with no body, which shows that the callback was in
  // use all along.
  EXPECT_EQ(test_http::Get(s.url() + "/").body, "0 0");
  EXPECT_EQ(asked.load(), 1);
}

// A file of `size` bytes of a repeating pattern, removed with the object.
class PatternFile {
 public:
  explicit PatternFile(std::size_t size) {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array, and path_
    // may be set only after the call.
    char name[] = "/tmp/fs-server-test-XXXXXX";
    fd_ = tools::UniqueFd(::mkstemp(name));
    path_ = name;
    // The letters repeat every 23 bytes, which does not divide the usual block sizes: 4096 leaves
    // a remainder of 2, so a block put in the wrong place starts with the wrong letter.
    for (std::size_t i = 0; i < size; ++i)
      content_.push_back(static_cast<char>('a' + i % 23));
    const tools::Status written = tools::WriteAll(fd_.get(), content_, path_);
    EXPECT_TRUE(written.ok()) << written.error().Text();
  }
  // Only the name is removed here; the descriptor stays usable until fd_ is destroyed right after.
  ~PatternFile() { ::unlink(path_.c_str()); }
  int fd() const { return fd_.get(); }
  const std::string& content() const { return content_; }

 private:
  tools::UniqueFd fd_;
  std::string path_;
  std::string content_;
};

// Sends a request on a connection of its own and never reads the answer.
class SilentClient {
 public:
  SilentClient(int port, const std::string& request)
      : fd_(test_http::SendOnNewConnection("127.0.0.1", port, request)) {
    EXPECT_TRUE(fd_.valid());
  }

 private:
  // Stays open for the life of the object, so the unread answer keeps pressing on the server until
  // the test ends.
  tools::UniqueFd fd_;
};

TEST(ServerTest, InlineAnswersGoOutInOrderWithoutAClientThatDoesNotReadHoldingOthers) {
  const PatternFile big(16 << 20);  // far more than the socket buffers hold
  std::atomic<int> served{0};
  test_http::RunningServer s(
      [&](Request& r, ResponseWriter& w) {
        // Counted on entry, so the test can tell that a handler has started even when its answer
        // never gets through.
        ++served;
        if (r.Path() == "/small")
          return (void)w.Write("small");
        // Bytes and ranges of one file in turn: the parts must arrive in this order.
        w.Header().Set("Content-Length", std::to_string(big.content().size() - 10 + 19));
        (void)w.Write("head|");
        (void)w.SendFile(big.fd(), 10, big.content().size() - 10);
        (void)w.Write("|mid|");
        (void)w.SendFile(big.fd(), 0, 5);
        (void)w.Write("|end");
      },
      {.io_threads = 1, .worker_threads = 1, .place = tools::http::AlwaysInline});

  auto whole = test_http::Get(s.url() + "/big");
  // The fixed parts add 5 + 5 + 5 + 4 = 19 bytes: "head|", "|mid|", five bytes of the file and
  // "|end". With 16777216 - 10 bytes of the file that makes 16777225.
  EXPECT_EQ(whole.body.size(), big.content().size() - 10 + 19);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 16 MiB strings on a mismatch.
  EXPECT_TRUE(whole.body ==
              "head|" + big.content().substr(10) + "|mid|" + big.content().substr(0, 5) + "|end")
      << "parts out of order";

  // The only I/O thread is not held by a client that does not read its answer.
  SilentClient stuck(s.port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first /big request counted one, so two means that the silent client's handler has been
  // entered on the only I/O thread.
  while (served < 2)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(test_http::Get(s.url() + "/small").body, "small");
}

TEST(ServerTest, AnswersPastTheMemoryAllowanceAreSpooledAndArriveWhole) {
  // 32 parts of 64 KiB make exactly the 2 MiB announced, eight times the 256 KiB allowance. A
  // write that fails stops the handler early, and the client would then see a body shorter than
  // its length.
  test_http::RunningServer s(
      [](Request&, ResponseWriter& w) {
        w.Header().Set("Content-Length", std::to_string(2 << 20));
        const std::string part(64 << 10, 'x');
        for (int i = 0; i < 32; ++i) {
          if (!w.Write(part).ok())
            return;
        }
      },
      {.max_body_memory = 256 << 10, .place = tools::http::AlwaysInline});
  auto r = test_http::Get(s.url() + "/");
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.body, std::string(2 << 20, 'x'));
  EXPECT_EQ(s.server().HeldMemory(), 0u) << "every held byte is given back";
}

TEST(ServerTest, ABodyThatTricklesInHoldsNoWorkerAndStallingPastTheIdleLimitEndsIt) {
  std::atomic<int> handled{0};
  test_http::RunningServer s(
      [&](Request& r, ResponseWriter& w) {
        // Raised before the body is read, so a request whose handler merely waited for its body
        // would be counted as well.
        ++handled;
        CountBody(r, w);
      },
      {.idle_timeout = 1s, .worker_threads = 1});
  // Headers and part of the body, then nothing.
  const tools::UniqueFd stalled = test_http::SendOnNewConnection(
      "127.0.0.1", s.port(), "PUT /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  ASSERT_TRUE(stalled.valid());
  // The only worker is free for others while that body is outstanding.
  auto r = test_http::Do({.method = "PUT", .url = s.url() + "/other", .body = "abc"});
  EXPECT_EQ(r.body, "3 294");
  EXPECT_EQ(handled, 1) << "the stalled request never reached a handler";
  // Past the idle limit the stalled connection is closed without an answer.
  char buf[64];
  pollfd p{stalled.get(), POLLIN, 0};
  // poll reports a close as readable. The wait of 10 seconds leaves ample room beyond the limit of
  // 1 second, and a recv of 0 then means an orderly close with no answer bytes before it.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_EQ(::recv(stalled.get(), buf, sizeof buf, 0), 0);
  EXPECT_EQ(handled, 1);
}

TEST(ServerTest, AClientThatDoesNotReadItsAnswerHoldsNoWorker) {
  test_http::RunningServer s(
      [](Request& r, ResponseWriter& w) {
        if (r.Path() != "/big") {
          (void)w.Write("small");
          return;
        }
        // 16 MiB is far more than the sockets take from a client that reads nothing, so a write
        // that waited for the client would keep the only worker.
        w.Header().Set("Content-Length", std::to_string(16 << 20));
        const std::string part(1 << 20, 'x');
        for (int i = 0; i < 16; ++i)
          (void)w.Write(part);
      },
      {.worker_threads = 1});
  const tools::UniqueFd reader =
      test_http::SendOnNewConnection("127.0.0.1", s.port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reader.valid());
  // Both need the worker that /big uses. Asking twice also covers the case where the first of them
  // reaches the worker ahead of /big.
  EXPECT_EQ(test_http::Get(s.url() + "/small").body, "small");
  EXPECT_EQ(test_http::Get(s.url() + "/small").body, "small");
}

// `size` bytes of a pattern that tell their offset, read as a store would be. Records how it is
// read; from `broken_from` on a read fails, or finds the end when `fails` is false.
class FakeSource final : public tools::http::RangeSource {
 public:
  // With the default of UINT64_MAX the source never breaks, because the end of a read cannot lie
  // beyond that value.
  explicit FakeSource(std::uint64_t size, std::uint64_t broken_from = UINT64_MAX, bool fails = true)
      : size_(size), broken_from_(broken_from), fails_(fails) {}

  // The second term shifts the pattern from one 4093-byte stretch to the next. Without it the
  // bytes would repeat every 256: At(0) and At(256) are both 0, but At(4096) is 1, so swapped
  // blocks are noticed.
  static char At(std::uint64_t offset) {
    return static_cast<char>((offset * 131 + offset / 4093) & 0xff);
  }
  static std::string Bytes(std::uint64_t offset, std::uint64_t count) {
    std::string out(count, '\0');
    for (std::uint64_t i = 0; i < count; ++i)
      out[i] = At(offset + i);
    return out;
  }

  tools::Result<std::size_t> ReadAt(std::span<char> buffer, std::uint64_t offset,
                                    std::uint64_t end) override {
    // The incremented value includes this call, so a read that overlaps another sees 2 or more.
    // Workers may call in at the same time, which is why the counters are atomic.
    const int running = ++in_flight;
    most_in_flight = std::max(most_in_flight.load(), running);
    auto n = Fill(buffer, offset);
    {
      // Recorded after the read, so the list is in order of completion and holds failed reads too.
      // The length is the one asked for, not the one delivered.
      const std::lock_guard lock(mutex);
      calls.push_back({offset, buffer.size(), end});
    }
    --in_flight;
    return n;
  }

  struct Call {
    std::uint64_t offset;
    std::size_t length;
    std::uint64_t end;
  };
  std::mutex mutex;
  std::vector<Call> calls;  // guarded by mutex
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  // Set by the test's handler, not by this class. Where a handler leaves it alone, read_by_handler
  // turns true at the first read and means nothing.
  std::atomic<bool> handler_returned{false};
  std::atomic<bool> read_by_handler{false};
  std::atomic<bool> read_on_event_loop{false};
  std::atomic<int> reads{0};
  std::atomic<std::size_t> largest_read{0};
  std::atomic<std::uint64_t> bytes_read{0};

 private:
  tools::Result<std::size_t> Fill(std::span<char> buffer, std::uint64_t offset) {
    // 16 bytes is the longest thread name Linux allows, with its terminator; pthread_getname_np
    // fails on a smaller buffer.
    char thread[16] = {};
    ::pthread_getname_np(::pthread_self(), thread, sizeof thread);
    // Depends on the name the server gives its I/O threads: if that changes, this text must change
    // with it, or the flag stays false whatever happens.
    if (std::string_view(thread) == "http-io")
      read_on_event_loop = true;
    if (!handler_returned)
      read_by_handler = true;
    ++reads;
    largest_read = std::max<std::size_t>(largest_read, buffer.size());
    // A read that reaches even one byte past the limit fails as a whole. With the limit at 9 MiB,
    // a read of 2 MiB from 8 MiB delivers nothing, not the first half.
    if (offset + buffer.size() > broken_from_) {
      if (fails_)
        return tools::Error("the store failed");
      // Zero bytes without an error is how a source says that it has ended.
      return std::size_t{0};
    }
    // Shortens a read that crosses the end of the source. The offset must not lie beyond size_,
    // because the subtraction is unsigned and would wrap.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    for (std::size_t i = 0; i < n; ++i)
      buffer[i] = At(offset + i);
    bytes_read += n;
    return n;
  }

  std::uint64_t size_;
  std::uint64_t broken_from_;
  bool fails_;
};

TEST(ServerTest, SourceRangesAreReadInPiecesOnWorkersWhileTheyGoOutAndNotForHead) {
  const std::uint64_t size = (5 << 20) + 123;
  auto source = std::make_shared<FakeSource>(size);
  // Built from the same pattern function as the source: 5 + 5242996 + 5 + 100000 + 4 = 5343010
  // bytes.
  const std::string expected =
      "head|" + FakeSource::Bytes(7, size - 7) + "|mid|" + FakeSource::Bytes(0, 100000) + "|end";
  test_http::RunningServer s(
      [&](Request&, ResponseWriter& w) {
        // Cleared on entry and set as the last statement, so a read made while the handler is
        // still running is caught. HEAD runs the handler a second time.
        source->handler_returned = false;
        w.Header().Set("Content-Length", std::to_string(expected.size()));
        (void)w.Write("head|");
        (void)w.SendSource(source, 7, size - 7);
        (void)w.Write("|mid|");
        (void)w.SendSource(source, 0, 100000);
        (void)w.Write("|end");
        source->handler_returned = true;
      },
      {.io_threads = 1, .worker_threads = 2});

  auto r = test_http::Get(s.url() + "/");
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.body.size(), expected.size());
  EXPECT_TRUE(r.body == expected) << "pieces out of order";
  EXPECT_FALSE(source->read_by_handler) << "read before the answer went out";
  EXPECT_FALSE(source->read_on_event_loop);
  // Two ranges need at least two reads, so a third shows that one of them was split.
  EXPECT_GT(source->reads, 2);
  EXPECT_LT(source->largest_read, size - 7) << "the range was read in one piece";

  // The whole body has arrived, so no read for it is left to come and the count can serve as the
  // base for HEAD.
  const int reads = source->reads;
  auto head = test_http::Do({.method = "HEAD", .url = s.url() + "/"});
  ASSERT_TRUE(head.error.empty()) << head.error;
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(source->reads, reads) << "HEAD read the body";
}

TEST(ServerTest, ASourceThatFailsOrEndsMidBodyCutsTheAnswerOff) {
  const std::uint64_t size = 16 << 20;
  struct Case {
    const char* name;
    std::uint64_t broken_from;
    bool fails;
    std::uint64_t sent_before;  // the pieces before the broken one go out whole
  };
  const Case cases[] = {
      {"the first read fails", 3 << 20, true, 0},
      {"the source ends in the first piece", 3 << 20, false, 0},
      // Read ahead while the pieces before it go out.
      {"a later read fails", 9 << 20, true, 8 << 20},
      {"the source ends in a later piece", 9 << 20, false, 8 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source and server for each case, with the source declared first so that it outlives
    // the server whose handler refers to it.
    auto source = std::make_shared<FakeSource>(size, c.broken_from, c.fails);
    test_http::RunningServer s([&](Request& r, ResponseWriter& w) {
      if (r.Path() == "/small")
        return (void)w.Write("small");
      w.Header().Set("Content-Length", std::to_string(size));
      (void)w.SendSource(source, 0, size);
    });
    auto r = test_http::Get(s.url() + "/big");
    // The status and the full length are on their way before the source breaks, so cutting the
    // connection is the only way left to tell the client.
    EXPECT_FALSE(r.error.empty()) << "a short body was taken as complete";
    EXPECT_LT(r.body.size(), size);
    EXPECT_GE(r.body.size(), c.sent_before);
    // Whatever did arrive must be a true prefix of the source, with no filler for the part that
    // could not be read.
    EXPECT_TRUE(r.body == FakeSource::Bytes(0, r.body.size()));
    EXPECT_EQ(test_http::Get(s.url() + "/small").body, "small");
  }
}

// A store streams a whole range in one answer: the reads of a range must come one at a time,
// each going on where the one before ended, and each must tell where the range ends.
TEST(ServerTest, ARangeOfASourceIsReadFrontToBackOneReadAtATime) {
  const std::uint64_t size = (12 << 20) + 5;
  auto source = std::make_shared<FakeSource>(size);
  // The range stops 2 bytes short of the source, so a read told the size of the source instead of
  // the end of the range would be found out.
  const std::uint64_t from = 3, to = size - 2;
  test_http::RunningServer s([&](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Length", std::to_string(to - from));
    (void)w.SendSource(source, from, to - from);
  });
  auto r = test_http::Get(s.url() + "/");
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_TRUE(r.body == FakeSource::Bytes(from, to - from));
  EXPECT_EQ(source->most_in_flight, 1) << "reads of one range ran at once";
  const std::lock_guard lock(source->mutex);
  // With a single read, the order checked below would hold trivially.
  ASSERT_GT(source->calls.size(), 2u);
  // Each read must start where the last one ended, from 3 up to 12582915. A gap, an overlap or a
  // repeated read breaks the chain.
  std::uint64_t next = from;
  for (const FakeSource::Call& call : source->calls) {
    EXPECT_EQ(call.offset, next) << "a read did not go on where the one before ended";
    EXPECT_EQ(call.end, to);
    next = call.offset + call.length;
  }
  EXPECT_EQ(next, to);
}

// The FakeSource pattern whose pieces after the first wait for the request's context to end, as a
// stalled store's reads do.
class ContextBoundSource final : public tools::http::RangeSource {
 public:
  tools::Result<std::size_t> ReadAt(std::span<char> buffer, std::uint64_t offset,
                                    std::uint64_t) override {
    // The first piece is served at once so that the answer gets going; the later ones block until
    // the context ends.
    if (offset > 0) {
      ++waiting;
      // WaitFor returns true when the time runs out and false when the context ends, so the 60
      // seconds only limit a read that nobody cancels.
      if (context.load()->WaitFor(60s))
        return tools::Error("the read was not cancelled");
      ++cancelled;
      return tools::Error("context canceled");
    }
    for (std::size_t i = 0; i < buffer.size(); ++i)
      buffer[i] = FakeSource::At(offset + i);
    return buffer.size();
  }

  // The handler must set this before it hands the source over, since reads past offset 0 use it
  // without a check.
  std::atomic<const tools::Context*> context{nullptr};
  std::atomic<int> waiting{0};
  std::atomic<int> cancelled{0};
};

TEST(ServerTest, AClientThatLeavesCancelsTheReadsOfItsSourceInFlight) {
  const std::uint64_t size = 64 << 20;
  auto source = std::make_shared<ContextBoundSource>();
  // A copy kept outside the handler, because the reads go on after the handler has returned.
  // Declared before the server, it is destroyed after it.
  tools::Context request_context;
  test_http::RunningServer s([&](Request& r, ResponseWriter& w) {
    request_context = r.context();
    source->context = &request_context;
    w.Header().Set("Content-Length", std::to_string(size));
    (void)w.SendSource(source, 0, size);
  });
  tools::UniqueFd client =
      test_http::SendOnNewConnection("127.0.0.1", s.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.valid());
  for (int i = 0; i < 3000 && source->waiting == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(source->waiting, 0) << "no piece was read ahead";
  // Leaves while the answer waits for the source, not for the client.
  client = tools::UniqueFd();
  // Several reads may be waiting, so the loop goes on until as many have been cancelled as began
  // to wait, for at most 30 seconds.
  for (int i = 0; i < 3000 && (source->cancelled == 0 || source->cancelled < source->waiting); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(source->cancelled, 0);
  EXPECT_EQ(source->cancelled, source->waiting) << "a read went on after the client left";
}

TEST(ServerTest, AClientThatDoesNotReadASourceHoldsNoWorkerAndPacesTheReads) {
  const std::uint64_t size = 64 << 20;
  auto source = std::make_shared<FakeSource>(size);
  test_http::RunningServer s(
      [&](Request& r, ResponseWriter& w) {
        if (r.Path() == "/small")
          return (void)w.Write("small");
        w.Header().Set("Content-Length", std::to_string(size));
        (void)w.SendSource(source, 0, size);
      },
      {.worker_threads = 1});
  // Declared after the server and so destroyed before it: the stuck connection is closed by the
  // time the server is torn down.
  SilentClient stuck(s.port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits until the source is being read for the silent client, so that the next request meets a
  // server with that answer under way.
  for (int i = 0; i < 1000 && source->reads < 2; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(source->reads, 2);
  // The only worker is free although the answer is far from sent.
  auto small = test_http::Do({.url = s.url() + "/small", .timeout_seconds = 30});
  EXPECT_EQ(small.body, "small") << small.error;
  // What is read waits in two pieces and the socket buffers, not in the server.
  EXPECT_LT(source->bytes_read, size / 2);
}

TEST(ServerTest, ConnectionsOverTheLimitAreClosedAtOnceAndCounted) {
  test_http::RunningServer s([](Request&, ResponseWriter& w) { (void)w.Write("ok"); },
                             {.max_connections = 2});
  std::vector<tools::UniqueFd> open;
  // These connections send nothing and still count towards the limit; the vector keeps them open
  // until the test ends.
  for (int i = 0; i < 2; ++i)
    open.push_back(test_http::SendOnNewConnection("127.0.0.1", s.port(), ""));
  // Connections are accepted in the order they arrive: these two take the places.
  char buf[16];
  const tools::UniqueFd over =
      test_http::SendOnNewConnection("127.0.0.1", s.port(), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(over.valid());
  pollfd p{over.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  // Zero is an orderly close. A negative result is accepted too, since closing a socket with
  // unread request bytes in it can reach the client as a reset.
  EXPECT_LE(::recv(over.get(), buf, sizeof buf, 0), 0);
  EXPECT_EQ(s.server().RefusedConnections(), 1u);
}

TEST(ServerTest, ShutdownWaitsForRunningRequestsAndEndsServingWithServerClosed) {
  std::atomic<bool> entered{false};
  test_http::RunningServer s([&](Request&, ResponseWriter& w) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    (void)w.Write("done");
  });
  std::thread client([&] {
    auto r = test_http::Get(s.url() + "/slow");
    EXPECT_EQ(r.body, "done");
  });
  while (!entered)
    std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = tools::WithTimeout(tools::Context::Background(), 5s);
  EXPECT_TRUE(s.server().Shutdown(ctx).ok());
  // The handler sleeps 300 ms, but the start is taken a little after it entered, as the loop above
  // looks only every 5 ms. The bound of 200 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  client.join();
  auto served = s.Join();
  // Even an orderly shutdown ends serving with an error, so callers have to tell this one apart
  // with IsServerClosed.
  ASSERT_FALSE(served.ok());
  EXPECT_TRUE(tools::http::IsServerClosed(served.error()));
  EXPECT_EQ(served.error().Text(), "http: Server closed");
  EXPECT_FALSE(test_http::Get(s.url() + "/").error.empty()) << "no longer accepting";
}

TEST(ServerTest, CancellingTheBaseContextCancelsRunningRequests) {
  auto [base, cancel_base] = tools::WithCancel(tools::Context::Background());
  std::atomic<bool> entered{false};
  test_http::RunningServer s([&](Request& r, ResponseWriter& w) {
    entered = true;
    // WaitFor gives false when the context ends, so the answer is "cancelled" only if the
    // cancellation arrived within 10 seconds.
    bool ended = !r.context().WaitFor(10s);
    (void)w.Write(ended ? "cancelled" : "timeout");
  });
  // Set before the client starts, so that the request gets a context that descends from it.
  s.server().SetBaseContext(base);
  std::thread client([&] { EXPECT_EQ(test_http::Get(s.url() + "/").body, "cancelled"); });
  while (!entered)
    std::this_thread::sleep_for(5ms);
  cancel_base();
  client.join();
}

TEST(ServerTest, ShutdownPastItsDeadlineCutsOffRequestsAndReturnsTheContextError) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  test_http::RunningServer s([&](Request&, ResponseWriter& w) {
    entered = true;
    // A handler that does not watch its context.
    for (int i = 0; i < 1000 && !release; ++i)
      std::this_thread::sleep_for(5ms);
    (void)w.Write("late");
  });
  // The result is ignored, because the connection may be cut off before "late" gets through.
  std::thread client([&] { test_http::Get(s.url() + "/"); });
  while (!entered)
    std::this_thread::sleep_for(5ms);
  // The deadline of 200 ms falls well inside the 5 seconds the handler may loop, so Shutdown has
  // to give up while the request is still running.
  auto [ctx, cancel] = tools::WithTimeout(tools::Context::Background(), 200ms);
  auto st = s.server().Shutdown(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  // Lets the handler finish only after Shutdown has returned; without it the handler would run out
  // its whole loop.
  release = true;
  client.join();
}

TEST(ServerTest, ListeningOnABusyPortFails) {
  test_http::RunningServer first([](Request&, ResponseWriter&) {});
  // The address comes from the running server, so it is sure to be taken.
  tools::http::Server second({.address = first.server().LocalAddr()},
                             [](Request&, ResponseWriter&) {});
  // A failed bind returns here at once; otherwise this call would go on serving and the test would
  // not get past it.
  auto st = second.ListenAndServe();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("bind: Address already in use"), std::string::npos)
      << st.error().Text();
}

}  // namespace
