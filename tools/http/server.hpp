// The HTTP/1.1 server. I/O threads accept connections, read request headers and bodies, and send
// answers, all asynchronously; each request's handler runs on a bounded worker pool once its
// body has arrived and may block (database, files), never on the client. Bodies and answers are
// held in memory within a budget shared by all requests and spooled to unnamed files past it. A
// request the `place` option puts elsewhere is served on its I/O thread instead, inline or as a
// fiber. Shutdown stops accepting, closes idle connections and waits for running requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/http/placement.hpp"
#include "tools/http/request.hpp"
#include "tools/http/response_writer.hpp"

namespace tools::http {

using ServerHandler = std::function<void(Request&, ResponseWriter&)>;

struct ServerOptions {
  // "host:port"; an IPv6 host in brackets ("[::1]:6007"). Port 0 picks a free port.
  std::string address = {};
  std::size_t max_header_bytes = 1 << 20;
  // The whole request, body included, must arrive within read_timeout; the whole response must
  // be written within write_timeout (counted from the end of the request header).
  std::chrono::seconds read_timeout{3600};
  std::chrono::seconds write_timeout{3600};
  // A request body or an answer that makes no progress for this long is cut off (0: no limit
  // beyond the two above).
  std::chrono::seconds idle_timeout{60};
  // Open connections; more are closed as soon as they are accepted.
  std::size_t max_connections = 10000;
  // Memory that request bodies, multipart form parts and answers of all requests together may
  // hold; what does not fit is spooled to unnamed files in spool_dir (empty: $TMPDIR or /tmp).
  std::size_t max_body_memory = 64 << 20;
  std::string spool_dir = {};
  // Threads that accept and read headers (0: one per core) and threads that run handlers.
  std::size_t io_threads = 0;
  std::size_t worker_threads = 64;
  // Where a request without a body is served (Router::PlaceOf); a request with a body, and any
  // request when this is empty, goes to a worker.
  std::function<Placement(const Request&)> place = {};
  // Requests served as fibers on the I/O threads at one moment; more go to workers.
  std::size_t max_loop_fibers = 256;
};

// The listen address for a host and port: an IPv6 literal (a host holding ":") is put in
// brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Marks the result of ListenAndServe after Shutdown; its text is "http: Server closed".
struct ServerClosedDetail : ErrorDetail {};
bool IsServerClosed(const Error& err);

// Requests on the worker pool at one moment.
struct WorkerLoad {
  std::size_t busy = 0;    // handlers running
  std::size_t queued = 0;  // requests waiting for a free worker
};

class Server {
 public:
  Server(ServerOptions options, ServerHandler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Addr() const;
  // Every request context is derived from `ctx` (set before serving): cancelling it cancels
  // every running request.
  void SetBaseContext(const tools::Context& ctx);

  // Binds the listening socket. ListenAndServe calls it when it was not called before.
  Status Listen();
  // The bound address ("127.0.0.1:43121") after Listen.
  std::string LocalAddr() const;
  // Connections closed at accept because max_connections were open.
  std::uint64_t RefusedConnections() const;
  // Bytes of the memory budget held at the moment.
  std::size_t HeldMemory() const;
  WorkerLoad Workers() const;
  // Serves until Shutdown; then returns the "server closed" error. A failure to listen is
  // returned as is.
  Status ListenAndServe();
  // Stops accepting, closes idle connections, waits for running requests until `ctx` ends;
  // what still runs then is cut off and the context's error is returned.
  Status Shutdown(const tools::Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::http
