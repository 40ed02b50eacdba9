// The response side of one request. The status line and headers are sent with the first body
// byte (or when the handler ends); bodies stream to the connection as they are written.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "tools/core/error.hpp"
#include "tools/http/headers.hpp"
#include "tools/http/range_source.hpp"

namespace tools::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Response headers; changes after the headers were sent have no effect.
  virtual Headers& Header() = 0;
  // Remembers the status; it is sent with the headers. Ignored once the headers were sent.
  virtual void WriteHeader(int status) = 0;
  // Sends the status line and headers now, if not sent yet.
  virtual void WriteHeaderNow() = 0;
  // Writes body bytes. Without a "Content-Length" header set by the handler, a body that ends
  // small is sent with its length, a larger one with chunked transfer encoding.
  virtual Result<std::size_t> Write(std::string_view data) = 0;
  // Writes text directly (not seen by writers that wrap this one and capture bodies).
  virtual Result<std::size_t> WriteString(std::string_view text) = 0;
  // Sends `count` bytes of the open file `fd` from `offset` (zero-copy where the connection
  // allows); the caller sets "Content-Length" first for a fixed-length answer.
  virtual Result<std::size_t> SendFile(int fd, std::uint64_t offset, std::uint64_t count) = 0;
  // Sends `count` bytes of `source` from `offset`; the caller sets "Content-Length" first for a
  // fixed-length answer. A writer that can keeps the source and reads it while the answer goes
  // out; by default the bytes are read now and written as body bytes.
  virtual Result<std::size_t> SendSource(std::shared_ptr<RangeSource> source, std::uint64_t offset,
                                         std::uint64_t count);
  // Pushes buffered bytes to the connection.
  virtual Status Flush() = 0;

  // The status that is or will be sent (200 when none was set).
  virtual int StatusCode() const = 0;
  // Body bytes written so far.
  virtual std::uint64_t Size() const = 0;
  // True once the response was committed: WriteHeaderNow was called or body bytes were written
  // (the bytes themselves may still sit in the connection's buffer).
  virtual bool Written() const = 0;
};

}  // namespace tools::http
