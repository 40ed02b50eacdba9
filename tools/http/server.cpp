// Connection handling, the worker pool hand-off, deadlines and shutdown. Answers go out through
// the connection writer; Asio and Beast stay within these files.
#include "tools/http/server.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/core/worker_pool.hpp"
#include "tools/http/connection.hpp"
#include "tools/http/connection_writer.hpp"
#include "tools/http/held_response.hpp"
#include "tools/http/loop_fiber.hpp"
#include "tools/http/on_worker.hpp"
#include "tools/http/spool.hpp"

namespace tools::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kServerClosedText = "http: Server closed";
// Bytes of one request body held in memory (within the server's budget); larger bodies are
// spooled to a file as they arrive.
constexpr std::size_t kMaxBodyMemoryBytes = 1 << 20;
// Bytes of one answer held in memory (within the server's budget) before the rest is spooled.
constexpr std::size_t kMaxAnswerMemoryBytes = 1 << 20;
// The stack of a request served as a fiber: the handler chain with its middleware, the JSON and
// log formatting and the database client, with room to spare (the sanitizers' frames are larger).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kFiberStackBytes = 1 << 20;
#else
constexpr std::size_t kFiberStackBytes = 256 << 10;
#endif
// Body bytes taken from the connection per read. A connection receiving a body holds twice this:
// the bytes read and the piece handed on.
constexpr std::size_t kBodyChunkBytes = 32 * 1024;

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6())
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

Error SystemError(std::string_view op, const boost::system::error_code& ec) {
  return Error(std::string(op) + ": " + ec.message(), std::make_shared<ErrnoDetail>(ec.value()));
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

// A request header is read as bhttp::async_read_header would, but with the socket's own receive
// instead of Beast's two layers of composed operations, and within the session's own coroutine:
// both cost more than the parsing on every request of a kept-alive connection.

// Feeds `parser` what `buffer` holds. Returns the outcome once the header is whole (success) or
// cannot be (the error); nothing while more bytes are needed.
std::optional<beast::error_code> ParseBuffered(beast::flat_buffer& buffer, Parser& parser) {
  if (buffer.size() == 0)
    return std::nullopt;
  beast::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec ? ec != bhttp::error::need_more : parser.is_header_done())
    return ec;
  if (beast::read_size(buffer, 65536) == 0)
    return bhttp::error::buffer_overflow;
  return std::nullopt;
}

// The outcome of a header read whose receive failed with `read_ec`.
beast::error_code ReceiveFailed(Parser& parser, const boost::system::error_code& read_ec) {
  if (read_ec != asio::error::eof)
    return read_ec;
  if (!parser.got_some())
    return bhttp::error::end_of_stream;
  beast::error_code ec;
  parser.put_eof(ec);
  return ec;
}

// A request body as the I/O thread received it before the handler runs: in memory while it
// is small and the server's budget allows, in an unnamed spool file otherwise. Reading it never
// waits for the client.
class ReceivedBody : public BodyReader {
 public:
  explicit ReceivedBody(const SpoolPolicy& spooling)
      : spooling_(spooling), memory_share_(spooling.budget) {}

  Status Append(std::string_view data) {
    if (spool_) {
      return spool_->Append(data);
    }
    if (memory_.size() + data.size() <= kMaxBodyMemoryBytes && memory_share_.TryGrow(data.size())) {
      memory_.append(data);
      return Ok();
    }
    auto opened = SpoolFile::Open(spooling_.dir);
    if (!opened)
      return opened.error();
    spool_ = std::make_shared<SpoolFile>(std::move(*opened));
    if (auto s = spool_->Append(memory_); !s.ok())
      return s;
    std::string().swap(memory_);
    memory_share_.Release();
    return spool_->Append(data);
  }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (spool_) {
      auto got = spool_->ReadAt(buf, n, offset_);
      if (got)
        offset_ += *got;
      return got;
    }
    std::size_t take = std::min<std::size_t>(n, memory_.size() - offset_);
    std::memcpy(buf, memory_.data() + offset_, take);
    offset_ += take;
    return take;
  }

  std::optional<SpooledBody> Spooled() const override {
    if (!spool_)
      return std::nullopt;
    return SpooledBody{.file = spool_, .offset = offset_};
  }

 private:
  const SpoolPolicy& spooling_;
  std::string memory_;
  BudgetShare memory_share_;
  std::shared_ptr<SpoolFile> spool_;  // shared with the form parts read from it in place
  std::uint64_t offset_ = 0;
};

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, ServerHandler h)
      : options(std::move(o)),
        handler(std::move(h)),
        memory(options.max_body_memory),
        spooling{.budget = &memory, .dir = options.spool_dir},
        workers(options.worker_threads == 0 ? 1 : options.worker_threads),
        fibers(options.max_loop_fibers, kFiberStackBytes) {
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
  // Request bodies, form parts and held answers of all requests together.
  MemoryBudget memory;
  const SpoolPolicy spooling;
  // One event loop per I/O thread, each run by its thread alone: a connection stays on one
  // loop, so its handlers need no strand and the threads never wake each other. The first loop
  // also runs the acceptor and the reaper.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::size_t next_context = 0;  // accept loop only
  asio::io_context& ioc() { return *contexts.front(); }
  WorkerPool workers;
  FiberStacks fibers;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> io_threads;

  std::mutex mu;
  std::condition_variable cv;
  tools::Context base_ctx;
  std::atomic<bool> shutting_down = false;  // set under `mu`, read without it
  bool stopped = false;
  std::map<Connection*, std::shared_ptr<Connection>> connections;
  std::atomic<std::uint64_t> refused_connections = 0;
  std::atomic<std::size_t> busy_workers = 0;
  std::atomic<std::size_t> queued_requests = 0;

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
        if (connections.size() >= options.max_connections) {
          // Over the limit a connection is closed at once: it would hold a descriptor and
          // memory that the connections already served need.
          refused_connections.fetch_add(1, std::memory_order_relaxed);
          conn->Close();
          continue;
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
      conn->SetDeadline(read_start + std::chrono::nanoseconds(options.read_timeout).count());
      conn->SetIdle(true);
      if (ShuttingDown())
        break;
      // The bytes of the request received, those read ahead with the previous one included.
      std::size_t received = conn->buffer.size();
      std::optional<beast::error_code> header = ParseBuffered(conn->buffer, parser);
      while (!header) {
        auto [read_ec, n] = co_await conn->socket.async_read_some(
            conn->buffer.prepare(beast::read_size(conn->buffer, 65536)),
            asio::as_tuple(asio::use_awaitable));
        conn->buffer.commit(n);
        received += n;
        header = read_ec ? ReceiveFailed(parser, read_ec) : ParseBuffered(conn->buffer, parser);
      }
      const beast::error_code ec = *header;
      conn->SetIdle(false);
      if (ec) {
        if (ec == bhttp::error::header_limit)
          RejectRequest(*conn, 431, "Request Header Fields Too Large");
        else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                 received > 0)
          RejectRequest(*conn, 400, "Bad Request");
        break;
      }
      // The whole answer must be written within the write time-out from here.
      const std::int64_t answer_deadline =
          NowNs() + std::chrono::nanoseconds(options.write_timeout).count();
      auto request = Request::Make(std::move(parser.method), std::move(parser.target),
                                   std::move(parser.headers));
      if (!request) {
        RejectRequest(*conn, 400, "Bad Request");
        break;
      }
      HeldResponse answer(&memory, kMaxAnswerMemoryBytes, options.spool_dir);
      // The request's context lasts until its answer has been sent: ranges of a source are
      // read only as they go out.
      const auto [request_ctx, end_request] = tools::WithCancel(conn->requests);
      bool keep_alive = false;
      const Placement placement =
          parser.is_done() && options.place ? options.place(*request) : Placement::kWorker;
      std::optional<bool> served;
      ReceivedBody body(spooling);
      if (placement == Placement::kInline) {
        served = ServeOne(request_ctx, parser, *request, body, remote, answer);
      } else if (placement == Placement::kLoopFiber) {
        conn->SetDeadline(answer_deadline);
        served = co_await ServeOnLoopFiber(conn->socket.get_executor(), fibers, workers, [&] {
          return ServeOne(request_ctx, parser, *request, body, remote, answer);
        });
      }
      if (served) {
        keep_alive = *served;
      } else {
        // The whole body arrives before a worker is taken: a client that sends slowly holds
        // only its own connection.
        if (!parser.is_done()) {
          Received received = co_await ReceiveBody(*conn, parser, *request, body, read_start);
          if (received == Received::kSpoolFailed)
            RejectRequest(*conn, 500, "Internal Server Error");
          if (received != Received::kWhole) {
            end_request();
            break;
          }
        }
        // The handler may take long (an archive of a large directory) without the client
        // doing anything: only the limit on the whole answer applies meanwhile.
        conn->SetDeadline(answer_deadline);
        queued_requests.fetch_add(1, std::memory_order_relaxed);
        keep_alive = co_await OnWorker<bool>(workers, [&] {
          queued_requests.fetch_sub(1, std::memory_order_relaxed);
          busy_workers.fetch_add(1, std::memory_order_relaxed);
          bool keep = ServeOne(request_ctx, parser, *request, body, remote, answer);
          busy_workers.fetch_sub(1, std::memory_order_relaxed);
          return keep;
        });
      }
      if (request->Taker()) {
        end_request();
        HandOver(*conn, std::move(request->Taker()));
        break;
      }
      // An answer that the socket takes whole at once needs no suspension of the session.
      const SentNow sent = SendHeldNow(*conn, answer);
      if (!sent.whole)
        keep_alive = co_await SendHeld(*conn, answer, sent.bytes, answer_deadline,
                                       options.idle_timeout, workers, &memory) &&
                     keep_alive;
      end_request();
      if (!keep_alive)
        break;
    }
    conn->Close();
    std::lock_guard lock(mu);
    connections.erase(conn.get());
    cv.notify_all();
  }

  // Gives the socket away; Close then leaves it alone.
  void HandOver(Connection& conn, ConnectionTaker taker) {
    auto data = conn.buffer.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    boost::system::error_code ec;
    int fd = -1;
    {
      std::lock_guard lock(conn.mu);
      if (conn.closed)
        return;
      fd = conn.socket.release(ec);
      conn.closed = true;
    }
    if (!ec)
      taker(UniqueFd(fd), std::move(buffered));
  }

  void RejectRequest(Connection& conn, int status, std::string_view reason) {
    std::string text = std::to_string(status) + " " + std::string(reason);
    std::string out = StatusLine(11, status) +
                      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
    boost::system::error_code ec;
    asio::write(conn.socket, asio::buffer(out), ec);
  }

  enum class Received { kWhole, kClientFailed, kSpoolFailed };

  // Reads the rest of the request body into `body` without blocking the I/O thread. The client
  // must keep sending: a pause longer than the idle limit, or a body that has not arrived
  // within the read time-out, cuts the connection off.
  asio::awaitable<Received> ReceiveBody(Connection& conn, Parser& parser, const Request& request,
                                        ReceivedBody& body, std::int64_t read_start) {
    const std::int64_t overall =
        read_start + std::chrono::nanoseconds(options.read_timeout).count();
    if (EqualFold(request.Header().Get("Expect"), "100-continue")) {
      std::string line = StatusLine(parser.version == 10 ? 10 : 11, 100) + "\r\n";
      conn.ExpectProgress(overall, options.idle_timeout);
      auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(line),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return Received::kClientFailed;
    }
    std::size_t chunk_size = kBodyChunkBytes;
    if (auto length = parser.content_length_remaining())
      chunk_size = static_cast<std::size_t>(std::min<std::uint64_t>(*length, chunk_size));
    std::vector<char> chunk(std::max<std::size_t>(chunk_size, 1));
    // Beast reads no more at once than the connection's buffer has room for, and the header's
    // read leaves it at 512 bytes: without room, a body would come in 512-byte reads.
    conn.buffer.reserve(conn.buffer.size() + chunk.size());
    while (!parser.is_done()) {
      parser.out = chunk.data();
      parser.out_size = chunk.size();
      conn.ExpectProgress(overall, options.idle_timeout);
      auto [ec, n] = co_await bhttp::async_read_some(conn.socket, conn.buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
      std::size_t got = chunk.size() - parser.out_size;
      if (ec && ec != bhttp::error::need_buffer)
        co_return Received::kClientFailed;
      if (got > 0 && !body.Append(std::string_view(chunk.data(), got)).ok())
        co_return Received::kSpoolFailed;
    }
    // Between requests a connection keeps only what it has read ahead.
    conn.buffer.shrink_to_fit();
    co_return Received::kWhole;
  }

  // Runs the handler and completes its answer. Returns whether the connection can serve
  // another request once the answer is sent.
  bool ServeOne(const tools::Context& ctx, const Parser& parser, Request& request,
                ReceivedBody& body, const std::string& remote, HeldResponse& answer) {
    int version = parser.version == 10 ? 10 : 11;
    if (version == 10)
      request.SetProto("HTTP/1.0");  // a request is made as HTTP/1.1
    request.SetRemoteAddr(remote);
    if (auto cl = parser.content_length())
      request.SetContentLength(*cl);
    else if (!parser.chunked())
      request.SetContentLength(0);
    request.SetBody(&body);
    request.SetSpooling(spooling);

    request.SetContext(ctx);

    bool head = request.Method() == "HEAD";
    HeldResponseWriter writer(answer, head, version, parser.keep_alive() && !ShuttingDown());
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
    return writer.Finish() && !ShuttingDown();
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
          auto d = conn->Deadline();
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
        if (c->Idle())
          c->CutOff();
      });
    }
  }

  void StopThreads() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    // A fiber may be waiting for its socket on a loop, or finishing on a worker.
    fibers.WaitIdle();
    for (auto& loop : contexts)
      loop->stop();
    for (auto& t : io_threads) {
      if (t.joinable())
        t.join();
    }
    io_threads.clear();
    workers.Join();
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

std::uint64_t Server::RefusedConnections() const {
  return impl_->refused_connections.load(std::memory_order_relaxed);
}

std::size_t Server::HeldMemory() const {
  return impl_->memory.Used();
}

WorkerLoad Server::Workers() const {
  return {impl_->busy_workers.load(std::memory_order_relaxed),
          impl_->queued_requests.load(std::memory_order_relaxed)};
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
      impl_->io_threads.emplace_back([&loop] {
        // Named for thread listings and stack dumps (at most 15 characters).
        ::pthread_setname_np(::pthread_self(), "http-io");
        loop->run();
      });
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
