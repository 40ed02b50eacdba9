// The answer of one request, assembled in full before any byte of it leaves: the status line,
// headers, body bytes and ranges of files, in order. The connection sends it once the handler
// has returned, so a client that reads slowly never holds the thread that ran the handler.
// Bytes past the memory allowance go to an unnamed spool file; file ranges stay on disk, and
// ranges of a source are read only while they are sent.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/http/headers.hpp"
#include "tools/http/response_writer.hpp"
#include "tools/http/spool.hpp"

namespace tools::http {

class HeldResponse {
 public:
  // Bytes, or `count` bytes from `offset` of the descriptor `fd` or of `source`.
  struct Segment {
    std::string bytes;
    int fd = -1;
    std::shared_ptr<const void> fd_owner;  // keeps `fd` open
    std::shared_ptr<RangeSource> source;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;

    bool IsBytes() const { return fd < 0 && source == nullptr; }
  };

  // Holds up to `max_memory_bytes` of bytes in memory, within what `budget` (may be null)
  // allows; the rest goes to a spool file in `spool_dir`, which must outlive the answer (the
  // server's setting: an answer is made for every request).
  HeldResponse(MemoryBudget* budget, std::size_t max_memory_bytes, const std::string& spool_dir);

  Status AppendBytes(std::initializer_list<std::string_view> parts);
  // Appends `bytes`; a string that starts a segment becomes that segment without a copy.
  Status AppendBytes(std::string&& bytes);
  // Refers to a range of the caller's open file; the ranges of one file share one duplicate of
  // its descriptor.
  Status AppendFileRange(int fd, std::uint64_t offset, std::uint64_t count);
  void AppendSourceRange(std::shared_ptr<RangeSource> source, std::uint64_t offset,
                         std::uint64_t count);

  // Most answers are one segment (head and body) or two (head and a file range): held in place.
  using Segments = boost::container::small_vector<Segment, 2>;
  const Segments& segments() const { return segments_; }
  bool Spilled() const { return spill_ != nullptr; }

 private:
  // Takes `n` bytes from the memory allowance when they fit in it.
  bool HoldInMemory(std::size_t n);
  // The bytes segment at the end of the answer, started when the last segment is not one.
  std::string& LastBytes();
  Status Spill(std::string_view data);

  Segments segments_;
  const std::size_t max_memory_bytes_;
  const std::string& spool_dir_;
  BudgetShare memory_;
  std::shared_ptr<SpoolFile> spill_;
  // The handler's descriptor last appended and its duplicate.
  int last_source_fd_ = -1;
  std::shared_ptr<const UniqueFd> last_copy_;
};

// The ResponseWriter of a request: it writes into a HeldResponse. Small bodies are held until
// the end so that they go out with a length, larger ones are framed in chunks.
class HeldResponseWriter : public ResponseWriter {
 public:
  HeldResponseWriter(HeldResponse& out, bool head, int version, bool keep_alive)
      : out_(out), head_(head), version_(version), keep_alive_(keep_alive) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void WriteHeaderNow() override { committed_ = true; }
  Result<std::size_t> Write(std::string_view data) override { return WriteBody(data); }
  Result<std::size_t> WriteString(std::string_view text) override { return WriteBody(text); }
  Result<std::size_t> SendFile(int fd, std::uint64_t offset, std::uint64_t count) override;
  Result<std::size_t> SendSource(std::shared_ptr<RangeSource> source, std::uint64_t offset,
                                 std::uint64_t count) override;
  Status Flush() override;
  int StatusCode() const override { return status_; }
  std::uint64_t Size() const override { return size_; }
  bool Written() const override { return committed_; }

  // Completes the answer after the handler returned. Returns whether the connection can serve
  // another request once it is sent.
  bool Finish();
  void ForbidKeepAlive() { keep_alive_ = false; }

 private:
  Result<std::size_t> WriteBody(std::string_view data);
  // How a range of a file or a source of `count` bytes goes into the answer.
  enum class RangeWay { kCounted, kCopied, kReferred };
  Result<RangeWay> PlaceRange(std::uint64_t count);
  void StartStreaming();
  // Writes the head and the first body bytes. `own_length` is the "Content-Length" that the
  // writer declares itself, after the handler's fields.
  Status AppendHeaders(std::string_view first_body,
                       std::optional<std::uint64_t> own_length = std::nullopt);
  Status AppendBody(std::string_view data);
  Status Append(std::initializer_list<std::string_view> parts);
  Status Append(std::string&& bytes);
  Result<std::size_t> CopyFile(int fd, std::uint64_t offset, std::uint64_t count);
  Result<std::size_t> Fail(Error err);

  HeldResponse& out_;
  bool head_;
  int version_;
  bool keep_alive_;
  Headers headers_;
  int status_ = 200;
  bool committed_ = false;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  bool failed_ = false;
  std::uint64_t size_ = 0;
  std::optional<std::uint64_t> declared_length_;
  std::string pending_;  // body bytes held back until it is known whether they fit a length
};

// "HTTP/1.1 200 OK\r\n" (HTTP/1.0 for version 10).
std::string StatusLine(int version, int status);
void AppendStatusLine(std::string& out, int version, int status);

}  // namespace tools::http
