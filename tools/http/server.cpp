// The only translation unit that sees Asio and Beast: connection handling, the worker pool
// hand-off, deadlines and shutdown.
#include "tools/http/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/core/unique_fd.hpp"

namespace tools::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kServerClosedText = "http: Server closed";
// Bytes of an unread request body the server reads and drops to keep the connection usable.
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;
// A body that ends within this many bytes is sent with its length instead of in chunks.
constexpr std::size_t kResponseBufferBytes = 4096;
// Files up to this size are read and sent together with the response headers.
constexpr std::uint64_t kInlineFileBytes = 16 * 1024;
// Bytes (not file ranges) a response served on an I/O thread may hold before it is sent.
constexpr std::size_t kMaxDeferredBytes = 1 << 20;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6())
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

Error SystemError(std::string_view op, const boost::system::error_code& ec) {
  return Error(std::string(op) + ": " + ec.message(), std::make_shared<ErrnoDetail>(ec.value()));
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string StatusLine(int version, int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  line += std::to_string(status);
  line += ' ';
  line.append(reason.data(), reason.size());
  line += "\r\n";
  return line;
}

// The "Date" value, formatted once per second per thread.
const std::string& HttpDate() {
  thread_local std::time_t formatted_second = -1;
  thread_local std::string formatted;
  const std::time_t t = std::time(nullptr);
  if (t != formatted_second) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    formatted = buf;
    formatted_second = t;
  }
  return formatted;
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool IsServerClosed(const Error& err) {
  return err.Find<ServerClosedDetail>() != nullptr;
}

// One accepted connection. The socket is touched by the session coroutine (on the connection's
// event loop) and, while a request runs, by exactly one worker thread; other threads may only cut
// it off with ::shutdown, under `mu`, so that a closed descriptor is never reused by mistake.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}

  void CutOff() {
    std::lock_guard lock(mu);
    if (!closed)
      ::shutdown(socket.native_handle(), SHUT_RDWR);
  }
  void Close() {
    std::lock_guard lock(mu);
    if (closed)
      return;
    closed = true;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  tcp::socket socket;
  beast::flat_buffer buffer;
  // The parent of the connection's request contexts, a child of the server's base context:
  // requests register with their own connection instead of all contending on the base.
  tools::Context requests;
  std::mutex mu;
  bool closed = false;
  // Waiting for a request header (holds no worker). Changed only on the event loop.
  std::atomic<bool> idle{true};
  // Steady-clock nanoseconds after which the connection is cut off; 0 for none.
  std::atomic<std::int64_t> deadline_ns{0};
};

namespace {

// Parses a request into our own header list (no per-field size cap beyond the header limit) and
// copies body bytes into the buffer the reader offers.
class Parser : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;

  // Where the next body bytes go; reset by the reader before each read.
  char* out = nullptr;
  std::size_t out_size = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method_str, beast::string_view target_str,
                       int v, beast::error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    headers.Add(std::string_view(name.data(), name.size()),
                std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t Take(beast::string_view body, beast::error_code& ec) {
    std::size_t n = std::min(body.size(), out_size);
    if (n > 0)
      std::memcpy(out, body.data(), n);
    out += n;
    out_size -= n;
    if (n < body.size())
      ec = bhttp::error::need_buffer;
    return n;
  }
};

// The request body, read synchronously from the connection by the worker.
class ParserBody : public BodyReader {
 public:
  ParserBody(Connection& conn, Parser& parser, bool expect_continue, int version)
      : conn_(conn), parser_(parser), expect_continue_(expect_continue), version_(version) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (parser_.is_done() || n == 0)
      return std::size_t{0};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      std::string line = StatusLine(version_, 100) + "\r\n";
      boost::system::error_code ec;
      asio::write(conn_.socket, asio::buffer(line), ec);
      if (ec)
        return SystemError("write", ec);
    }
    while (!parser_.is_done()) {
      parser_.out = buf;
      parser_.out_size = n;
      boost::system::error_code ec;
      bhttp::read_some(conn_.socket, conn_.buffer, parser_, ec);
      std::size_t got = n - parser_.out_size;
      if (ec && ec != bhttp::error::need_buffer) {
        failed_ = true;
        return SystemError("read request body", ec);
      }
      if (got > 0)
        return got;
    }
    return std::size_t{0};
  }

  bool failed() const { return failed_; }
  bool continue_pending() const { return expect_continue_ && !continue_sent_; }

 private:
  Connection& conn_;
  Parser& parser_;
  bool expect_continue_;
  int version_;
  bool continue_sent_ = false;
  bool failed_ = false;
};

// The response of a request served on an I/O thread, which must never wait for the client: bytes
// and file ranges in order, sent asynchronously once the handler has returned. File ranges stay
// on disk (a duplicate descriptor), so only headers and small bodies are held in memory.
struct DeferredOutput {
  struct Segment {
    std::string bytes;
    std::shared_ptr<UniqueFd> file;  // set: `count` bytes of it from `offset` instead of `bytes`
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
  };
  std::vector<Segment> segments;
  std::size_t held_bytes = 0;
  // The handler's descriptor last deferred and its duplicate, shared by the ranges of one file
  // (a handler serves one file per answer, so the number names the same file throughout).
  int last_source_fd = -1;
  std::shared_ptr<UniqueFd> last_copy;
};

// Writes the response straight to the connection, or into a DeferredOutput when it has one;
// small bodies are held until the end so that they go out with a length, larger ones stream in
// chunks.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Connection& conn, bool head, int version, bool keep_alive,
             std::atomic<std::int64_t>& deadline, std::int64_t write_deadline_ns,
             DeferredOutput* deferred)
      : conn_(conn),
        head_(head),
        version_(version),
        keep_alive_(keep_alive),
        deadline_(deadline),
        write_deadline_ns_(write_deadline_ns),
        deferred_(deferred) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!committed_ && status >= 100 && status <= 999)
      status_ = status;
  }
  void WriteHeaderNow() override { committed_ = true; }

  Result<std::size_t> Write(std::string_view data) override { return WriteBody(data); }
  Result<std::size_t> WriteString(std::string_view text) override { return WriteBody(text); }

  Result<std::size_t> SendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    committed_ = true;
    if (head_ || !BodyAllowed(status_)) {
      size_ += count;
      return static_cast<std::size_t>(count);
    }
    if (!headers_sent_ && !headers_.Has("Content-Length"))
      return CopyFile(fd, offset, count);
    if (!headers_sent_) {
      // A small file goes out with the headers in one write: one system call and one segment
      // instead of a header segment and a sendfile.
      if (count <= kInlineFileBytes)
        return CopyFile(fd, offset, count);
      if (auto s = SendHeaders(""); !s.ok())
        return s.error();
    }
    if (chunked_ || !pending_.empty())
      return CopyFile(fd, offset, count);
    if (deferred_ != nullptr)
      return DeferFile(fd, offset, count);
    std::uint64_t sent = 0;
    off_t off = static_cast<off_t>(offset);
    while (sent < count) {
      ssize_t n =
          ::sendfile(conn_.socket.native_handle(), fd, &off,
                     static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, 1 << 30)));
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        size_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0)
        break;
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN) {
        if (auto s = WaitWritable(); !s.ok())
          return Fail(s.error());
        continue;
      }
      return Fail(Error::FromErrno(errno, "sendfile", ""));
    }
    return static_cast<std::size_t>(sent);
  }

  Status Flush() override {
    committed_ = true;
    if (head_ || failed_)
      return Ok();
    if (!headers_sent_) {
      if (!headers_.Has("Content-Length") && BodyAllowed(status_))
        StartStreaming();
      std::string body = std::move(pending_);
      pending_.clear();
      return SendHeaders(body);
    }
    return Ok();
  }

  int StatusCode() const override { return status_; }
  std::uint64_t Size() const override { return size_; }
  bool Written() const override { return committed_; }

  // Completes the response after the handler returned. Returns whether the connection can
  // serve another request.
  bool Finish() {
    if (failed_)
      return false;
    if (!headers_sent_) {
      if (BodyAllowed(status_) && !headers_.Has("Content-Length") && (!head_ || size_ > 0))
        headers_.Set("Content-Length", std::to_string(head_ ? size_ : pending_.size()));
      std::string body = std::move(pending_);
      pending_.clear();
      if (!SendHeaders(head_ ? std::string_view() : std::string_view(body)).ok())
        return false;
    } else if (chunked_) {
      if (!Send({"0\r\n\r\n"}).ok())
        return false;
    }
    if (declared_length_ && !head_ && BodyAllowed(status_) && *declared_length_ != size_)
      return false;
    return keep_alive_ && !close_delimited_;
  }

  void ForbidKeepAlive() { keep_alive_ = false; }

 private:
  Result<std::size_t> WriteBody(std::string_view data) {
    committed_ = true;
    if (failed_)
      return Error("http: write on a failed connection");
    if (head_) {
      size_ += data.size();
      return data.size();
    }
    if (!BodyAllowed(status_))
      return Error("http: request method or response status code does not allow body");
    if (!headers_sent_) {
      if (headers_.Has("Content-Length")) {
        size_ += data.size();
        if (auto s = SendHeaders(data); !s.ok())
          return s.error();
        return data.size();
      }
      pending_.append(data);
      size_ += data.size();
      if (pending_.size() <= kResponseBufferBytes)
        return data.size();
      StartStreaming();
      std::string body = std::move(pending_);
      pending_.clear();
      if (auto s = SendHeaders(body); !s.ok())
        return s.error();
      return data.size();
    }
    if (auto s = SendBody(data); !s.ok())
      return s.error();
    size_ += data.size();
    return data.size();
  }

  void StartStreaming() {
    if (version_ >= 11) {
      chunked_ = true;
      headers_.Set("Transfer-Encoding", "chunked");
    } else {
      close_delimited_ = true;
    }
  }

  Status SendHeaders(std::string_view first_body) {
    headers_sent_ = true;
    committed_ = true;
    deadline_.store(write_deadline_ns_);
    if (!BodyAllowed(status_)) {
      headers_.Del("Content-Length");
      headers_.Del("Transfer-Encoding");
    }
    if (std::string cl = headers_.Get("Content-Length"); !cl.empty()) {
      try {
        declared_length_ = std::stoull(cl);
      } catch (const std::exception&) {
        declared_length_.reset();
      }
    }
    if (!headers_.Has("Date"))
      headers_.Set("Date", HttpDate());
    bool keep = keep_alive_ && !close_delimited_;
    if (!keep)
      headers_.Set("Connection", "close");
    else if (version_ == 10)
      headers_.Set("Connection", "keep-alive");
    if (EqualFold(headers_.Get("Connection"), "close"))
      keep_alive_ = false;
    std::string head = StatusLine(version_, status_);
    for (const auto& [name, value] : headers_.fields()) {
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    head += "\r\n";
    if (first_body.empty())
      return Send({head});
    if (chunked_) {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", first_body.size());
      return Send({head, size_line, first_body, "\r\n"});
    }
    return Send({head, first_body});
  }

  Status SendBody(std::string_view data) {
    if (data.empty())
      return Ok();
    if (chunked_) {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      return Send({size_line, data, "\r\n"});
    }
    return Send({data});
  }

  Status Send(std::initializer_list<std::string_view> parts) {
    if (deferred_ != nullptr)
      return Hold(parts);
    std::vector<asio::const_buffer> buffers;
    for (auto p : parts)
      buffers.emplace_back(p.data(), p.size());
    boost::system::error_code ec;
    asio::write(conn_.socket, buffers, ec);
    if (ec)
      return Fail(SystemError("write", ec)).error();
    return Ok();
  }

  // Holds bytes of a deferred response. A response that would hold more than
  // kMaxDeferredBytes fails: the handlers of routes served this way write files and short texts.
  Status Hold(std::initializer_list<std::string_view> parts) {
    auto& segments = deferred_->segments;
    if (segments.empty() || segments.back().file != nullptr)
      segments.emplace_back();
    for (auto p : parts) {
      deferred_->held_bytes += p.size();
      if (deferred_->held_bytes > kMaxDeferredBytes)
        return Fail(Error("http: response too large to hold")).error();
      segments.back().bytes.append(p);
    }
    return Ok();
  }

  Result<std::size_t> DeferFile(int fd, std::uint64_t offset, std::uint64_t count) {
    if (deferred_->last_copy == nullptr || deferred_->last_source_fd != fd) {
      auto copy = std::make_shared<UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (!copy->valid())
        return Fail(Error::FromErrno(errno, "dup", ""));
      deferred_->last_source_fd = fd;
      deferred_->last_copy = std::move(copy);
    }
    deferred_->segments.push_back(
        {.bytes = {}, .file = deferred_->last_copy, .offset = offset, .count = count});
    size_ += count;
    return static_cast<std::size_t>(count);
  }

  Result<std::size_t> CopyFile(int fd, std::uint64_t offset, std::uint64_t count) {
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(count, 64 * 1024)));
    std::uint64_t done = 0;
    while (done < count) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), count - done));
      ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return Error::FromErrno(errno, "read", "");
      if (n == 0)
        break;
      auto w = WriteBody(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (!w)
        return w.error();
      done += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::size_t>(done);
  }

  Status WaitWritable() {
    pollfd p{conn_.socket.native_handle(), POLLOUT, 0};
    int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno != EINTR)
      return Error::FromErrno(errno, "poll", "");
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
      return Error("write: connection closed");
    return Ok();
  }

  Result<std::size_t> Fail(Error err) {
    failed_ = true;
    keep_alive_ = false;
    return err;
  }

  Connection& conn_;
  bool head_;
  int version_;
  bool keep_alive_;
  std::atomic<std::int64_t>& deadline_;
  std::int64_t write_deadline_ns_;
  DeferredOutput* deferred_;
  Headers headers_;
  int status_ = 200;
  bool committed_ = false;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  bool failed_ = false;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t size_ = 0;
  std::string pending_;
};

// Runs `fn` on the worker pool and resumes the awaiting coroutine on its own executor with the
// result.
template <class Fn>
asio::awaitable<bool> OnWorker(asio::thread_pool& pool, Fn fn) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&pool, fn = std::move(fn)](auto handler) mutable {
        asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
          bool result = fn();
          auto ex = asio::get_associated_executor(handler);
          asio::post(
              ex, [handler = std::move(handler), result]() mutable { std::move(handler)(result); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, ServerHandler h)
      : options(std::move(o)),
        handler(std::move(h)),
        workers(options.worker_threads == 0 ? 1 : options.worker_threads) {
    std::size_t n = options.io_threads;
    if (n == 0)
      n = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      keep_running.push_back(asio::make_work_guard(*contexts.back()));
    }
  }

  ServerOptions options;
  ServerHandler handler;
  // One event loop per I/O thread, each run by its thread alone: a connection stays on one
  // loop, so its handlers need no strand and the threads never wake each other. The first loop
  // also runs the acceptor and the reaper.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::size_t next_context = 0;  // accept loop only
  asio::io_context& ioc() { return *contexts.front(); }
  asio::thread_pool workers;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> io_threads;

  std::mutex mu;
  std::condition_variable cv;
  tools::Context base_ctx;
  std::atomic<bool> shutting_down = false;  // set under `mu`, read without it
  bool stopped = false;
  std::map<Connection*, std::shared_ptr<Connection>> connections;

  bool ShuttingDown() const { return shutting_down.load(); }

  void Log(std::string_view text) {
    std::fprintf(stderr, "http: %.*s\n", static_cast<int>(text.size()), text.data());
  }

  asio::awaitable<void> AcceptLoop() {
    auto delay = 5ms;
    while (true) {
      asio::io_context& loop = *contexts[next_context++ % contexts.size()];
      auto [ec, socket] =
          co_await acceptor->async_accept(loop, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || ShuttingDown())
          co_return;
        // Out of descriptors and similar: wait a little instead of spinning.
        Log("accept error: " + ec.message());
        asio::steady_timer t(acceptor->get_executor(), delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        delay = std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
        continue;
      }
      delay = 5ms;
      // A response goes out as headers and then the body (sendfile); with Nagle's algorithm the
      // body's last short segment would wait for the client's delayed ACK of the headers.
      boost::system::error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      auto conn = std::make_shared<Connection>(std::move(socket));
      tools::Context base;
      {
        std::lock_guard lock(mu);
        if (shutting_down) {
          conn->Close();
          co_return;
        }
        connections.emplace(conn.get(), conn);
        base = base_ctx;
      }
      conn->requests = tools::WithCancel(base).ctx;
      auto ex = conn->socket.get_executor();
      asio::co_spawn(ex, Session(conn), asio::detached);
    }
  }

  asio::awaitable<void> Session(std::shared_ptr<Connection> conn) {
    std::string remote;
    {
      boost::system::error_code ec;
      auto ep = conn->socket.remote_endpoint(ec);
      if (!ec)
        remote = FormatEndpoint(ep);
    }
    while (true) {
      Parser parser;
      parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
      parser.body_limit(boost::none);
      auto read_start = NowNs();
      conn->deadline_ns.store(read_start + std::chrono::nanoseconds(options.read_timeout).count());
      conn->idle.store(true);
      if (ShuttingDown())
        break;
      auto [ec, n] = co_await bhttp::async_read_header(conn->socket, conn->buffer, parser,
                                                       asio::as_tuple(asio::use_awaitable));
      conn->idle.store(false);
      if (ec) {
        if (ec == bhttp::error::header_limit)
          RejectRequest(*conn, 431, "Request Header Fields Too Large");
        else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                 n > 0)
          RejectRequest(*conn, 400, "Bad Request");
        break;
      }
      auto header_end = NowNs();
      auto request = Request::Make(std::move(parser.method), std::move(parser.target),
                                   std::move(parser.headers));
      if (!request) {
        RejectRequest(*conn, 400, "Bad Request");
        break;
      }
      bool keep_alive = false;
      if (parser.is_done() && options.serve_inline && options.serve_inline(*request)) {
        DeferredOutput output;
        keep_alive = ServeOne(*conn, parser, *request, remote, header_end, &output);
        keep_alive = co_await SendDeferred(*conn, output) && keep_alive;
      } else {
        keep_alive = co_await OnWorker(workers, [&] {
          return ServeOne(*conn, parser, *request, remote, header_end, nullptr);
        });
      }
      if (!keep_alive)
        break;
    }
    conn->Close();
    std::lock_guard lock(mu);
    connections.erase(conn.get());
    cv.notify_all();
  }

  void RejectRequest(Connection& conn, int status, std::string_view reason) {
    std::string text = std::to_string(status) + " " + std::string(reason);
    std::string out = StatusLine(11, status) +
                      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
    boost::system::error_code ec;
    asio::write(conn.socket, asio::buffer(out), ec);
  }

  // Sends a response held by a request served on this I/O thread without ever blocking it: a
  // client that does not read only holds its own connection (until the write time-out).
  asio::awaitable<bool> SendDeferred(Connection& conn, DeferredOutput& output) {
    for (auto& segment : output.segments) {
      if (segment.file == nullptr) {
        // Most answers fit in the socket's buffer at once: try that before suspending.
        std::string_view rest = segment.bytes;
        while (!rest.empty()) {
          ssize_t n = ::send(conn.socket.native_handle(), rest.data(), rest.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR)
            continue;
          if (n <= 0)
            break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (rest.empty())
          continue;
        auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(rest),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec)
          co_return false;
        continue;
      }
      off_t offset = static_cast<off_t>(segment.offset);
      std::uint64_t left = segment.count;
      while (left > 0) {
        ssize_t n = ::sendfile(conn.socket.native_handle(), segment.file->get(), &offset,
                               static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)));
        if (n > 0) {
          left -= static_cast<std::uint64_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR)
          continue;
        if (n < 0 && errno == EAGAIN) {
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

  bool ServeOne(Connection& conn, Parser& parser, Request& request, const std::string& remote,
                std::int64_t header_end, DeferredOutput* deferred) {
    int version = parser.version == 10 ? 10 : 11;
    request.SetProto(version == 10 ? "HTTP/1.0" : "HTTP/1.1");
    request.SetRemoteAddr(remote);
    if (auto cl = parser.content_length())
      request.SetContentLength(*cl);
    else if (!parser.chunked())
      request.SetContentLength(0);
    bool expect_continue =
        EqualFold(request.Header().Get("Expect"), "100-continue") && !parser.is_done();
    ParserBody body(conn, parser, expect_continue, version);
    request.SetBody(&body);

    auto [ctx, cancel] = tools::WithCancel(conn.requests);
    request.SetContext(ctx);

    bool head = request.Method() == "HEAD";
    ConnWriter writer(conn, head, version, parser.keep_alive() && !ShuttingDown(), conn.deadline_ns,
                      header_end + std::chrono::nanoseconds(options.write_timeout).count(),
                      deferred);
    try {
      handler(request, writer);
    } catch (const std::exception& e) {
      Log(std::string("panic serving ") + remote + ": " + e.what());
      writer.ForbidKeepAlive();
      if (!writer.Written())
        writer.WriteHeader(500);
    } catch (...) {
      Log("panic serving " + remote);
      writer.ForbidKeepAlive();
      if (!writer.Written())
        writer.WriteHeader(500);
    }
    cancel();
    if (body.continue_pending() || body.failed())
      writer.ForbidKeepAlive();
    bool keep = writer.Finish();
    if (keep && !parser.is_done()) {
      // Drop a small unread rest of the body so the connection can serve the next request.
      std::vector<char> sink(16 * 1024);
      std::uint64_t dropped = 0;
      while (!parser.is_done() && dropped <= kMaxDrainBytes) {
        auto n = body.Read(sink.data(), sink.size());
        if (!n || *n == 0)
          break;
        dropped += *n;
      }
      keep = parser.is_done();
    }
    return keep && !ShuttingDown();
  }

  asio::awaitable<void> Reaper() {
    asio::steady_timer timer(ioc());
    while (true) {
      timer.expires_after(1s);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      std::vector<std::shared_ptr<Connection>> expired;
      {
        std::lock_guard lock(mu);
        if (stopped)
          co_return;
        auto now = NowNs();
        for (auto& [ptr, conn] : connections) {
          auto d = conn->deadline_ns.load();
          if (d != 0 && d < now)
            expired.push_back(conn);
        }
      }
      for (auto& c : expired)
        c->CutOff();
    }
  }

  void CloseIdle() {
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(mu);
      for (auto& [ptr, conn] : connections)
        all.push_back(conn);
    }
    for (auto& c : all) {
      asio::post(c->socket.get_executor(), [c] {
        if (c->idle.load())
          c->CutOff();
      });
    }
  }

  void StopThreads() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    for (auto& loop : contexts)
      loop->stop();
    for (auto& t : io_threads) {
      if (t.joinable())
        t.join();
    }
    io_threads.clear();
    workers.join();
  }
};

Server::Server(ServerOptions options, ServerHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {
  // sendfile(2) has no MSG_NOSIGNAL: a client that goes away during a download would otherwise
  // end the whole process with SIGPIPE. Writes then fail with EPIPE, as every other write does.
  std::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
    for (auto& [ptr, conn] : impl_->connections)
      conn->CutOff();
  }
  impl_->cv.notify_all();
  impl_->StopThreads();
}

const std::string& Server::Addr() const {
  return impl_->options.address;
}

void Server::SetBaseContext(const tools::Context& ctx) {
  std::lock_guard lock(impl_->mu);
  impl_->base_ctx = ctx;
}

Status Server::Listen() {
  if (impl_->acceptor)
    return Ok();
  const std::string& address = impl_->options.address;
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find("]:");
    if (close == std::string::npos)
      return Error("listen tcp " + address + ": missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos)
      return Error("listen tcp " + address + ": missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  boost::system::error_code ec;
  tcp::resolver resolver(impl_->ioc());
  auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return SystemError("listen tcp " + address + ": lookup", ec);
  tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor acceptor(impl_->ioc());
  acceptor.open(ep.protocol(), ec);
  if (!ec)
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(ep, ec);
  if (ec)
    return SystemError("listen tcp " + address + ": bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return SystemError("listen tcp " + address + ": listen", ec);
  impl_->acceptor.emplace(std::move(acceptor));
  return Ok();
}

std::string Server::LocalAddr() const {
  if (!impl_->acceptor)
    return {};
  boost::system::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

Status Server::ListenAndServe() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutting_down)
      return Error(std::string(kServerClosedText), std::make_shared<ServerClosedDetail>());
  }
  if (auto s = Listen(); !s.ok())
    return s;
  asio::co_spawn(impl_->acceptor->get_executor(), impl_->AcceptLoop(), asio::detached);
  asio::co_spawn(impl_->ioc(), impl_->Reaper(), asio::detached);
  {
    std::lock_guard lock(impl_->mu);
    for (auto& loop : impl_->contexts)
      impl_->io_threads.emplace_back([&loop] { loop->run(); });
  }
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->shutting_down.load(); });
  return Error(std::string(kServerClosedText), std::make_shared<ServerClosedDetail>());
}

Status Server::Shutdown(const tools::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
  }
  impl_->cv.notify_all();
  if (impl_->acceptor) {
    asio::post(impl_->acceptor->get_executor(), [this] {
      boost::system::error_code ec;
      impl_->acceptor->close(ec);
    });
  }
  // Requests finish on their own; idle connections are closed as they become idle.
  auto interval = 1ms;
  while (true) {
    impl_->CloseIdle();
    {
      std::unique_lock lock(impl_->mu);
      if (impl_->connections.empty())
        break;
    }
    if (!ctx.WaitFor(interval)) {
      std::lock_guard lock(impl_->mu);
      for (auto& [ptr, conn] : impl_->connections)
        conn->CutOff();
      return *ctx.Err();
    }
    interval = std::min<std::chrono::milliseconds>(interval * 2, 500ms);
  }
  impl_->StopThreads();
  return Ok();
}

}  // namespace tools::http
