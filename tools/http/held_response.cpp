/*
 * Builds an answer as a list of segments and decides how its body is framed. HeldResponseWriter
 * takes the handler's writes and keeps early body bytes in pending_ until a declared length, the
 * size of the body, a flush or the end of the handler settles the framing. AppendHeaders then
 * fixes the status line and fields, and later bytes follow raw or as chunks. HeldResponse stores
 * the result in memory, in the spool file or as references to ranges. Finish must run last: it
 * writes what is still held and tells whether the connection can be reused.
 */
#include "tools/http/held_response.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>

#include "tools/core/fd_io.hpp"
#include "tools/http/file_response.hpp"

namespace tools::http {
namespace {

// A body that ends within this many bytes is sent with its length instead of in chunks.
constexpr std::size_t kLengthDecisionBytes = 4096;
// Files up to this size are read and sent together with the response headers.
constexpr std::uint64_t kInlineFileBytes = 16 * 1024;

// Statuses 1xx, 204 and 304 end at the blank line after the headers, so body bytes sent after them
// would be read as the start of the next answer.
bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The "Date" value, formatted once per second per thread.
const std::string& HttpDate() {
  // Being per thread, the cached text needs no lock. The returned reference shows new text once a
  // call in a later second rewrites it.
  thread_local std::time_t formatted_second = -1;
  thread_local std::string formatted;
  const std::time_t t = std::time(nullptr);
  if (t != formatted_second) {
    formatted = FormatHTTPDate(std::chrono::system_clock::from_time_t(t));
    formatted_second = t;
  }
  return formatted;
}

}  // namespace

std::string StatusLine(int version, int status) {
  std::string line;
  AppendStatusLine(line, version, status);
  return line;
}

void AppendStatusLine(std::string& out, int version, int status) {
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  // Twelve characters hold any 32-bit int, since the longest, -2147483648, takes eleven.
  char digits[12];
  out.append(digits, std::to_chars(std::begin(digits), std::end(digits), status).ptr);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
}

HeldResponse::HeldResponse(MemoryBudget* budget, std::size_t max_memory_bytes,
                           const std::string& spool_dir)
    : max_memory_bytes_(max_memory_bytes), spool_dir_(spool_dir), memory_(budget) {}

bool HeldResponse::HoldInMemory(std::size_t n) {
  // Once a spool file exists, later bytes go there too, even if they would fit in memory. TryGrow
  // comes last so that bytes over the limit of this answer are not charged to the shared budget.
  return spill_ == nullptr && memory_.Held() + n <= max_memory_bytes_ && memory_.TryGrow(n);
}

std::string& HeldResponse::LastBytes() {
  if (segments_.empty() || !segments_.back().IsBytes())
    segments_.emplace_back();
  return segments_.back().bytes;
}

Status HeldResponse::AppendBytes(std::initializer_list<std::string_view> parts) {
  std::size_t total = 0;
  for (auto p : parts)
    total += p.size();
  if (HoldInMemory(total)) {
    std::string& bytes = LastBytes();
    bytes.reserve(bytes.size() + total);
    for (auto p : parts)
      bytes.append(p);
    return Ok();
  }
  // The parts are spilled one by one, but adjacent ones merge: a chunk of 3 + 10 + 2 bytes becomes
  // one segment of 15.
  for (auto p : parts) {
    if (auto s = Spill(p); !s.ok())
      return s;
  }
  return Ok();
}

Status HeldResponse::AppendBytes(std::string&& bytes) {
  if (!HoldInMemory(bytes.size()))
    return Spill(bytes);
  std::string& last = LastBytes();
  if (last.empty())
    last = std::move(bytes);
  else
    last.append(bytes);
  return Ok();
}

// Appends to the spool file and extends its segment, or starts one after other segments.
Status HeldResponse::Spill(std::string_view data) {
  if (data.empty())
    return Ok();
  if (spill_ == nullptr) {
    auto opened = SpoolFile::Open(spool_dir_);
    if (!opened)
      return Wrap(opened.error(), "http: hold response");
    spill_ = std::make_shared<SpoolFile>(std::move(*opened));
  }
  const std::uint64_t at = spill_->Size();
  if (auto s = spill_->Append(data); !s.ok())
    return Wrap(s.error(), "http: hold response");
  // Merging needs the last segment to end exactly where the new data starts. If 100 bytes were
  // spooled and a file range came next, 50 more bytes start a new segment at offset 100, which
  // keeps the answer in order.
  if (!segments_.empty() && segments_.back().fd == spill_->Fd() &&
      segments_.back().offset + segments_.back().count == at) {
    segments_.back().count += data.size();
    return Ok();
  }
  segments_.push_back({.bytes = {},
                       .fd = spill_->Fd(),
                       .fd_owner = spill_,
                       .source = nullptr,
                       .offset = at,
                       .count = data.size()});
  return Ok();
}

Status HeldResponse::AppendFileRange(int fd, std::uint64_t offset, std::uint64_t count) {
  if (last_copy_ == nullptr || last_source_fd_ != fd) {
    // The duplicate keeps the file readable after the handler closes its own descriptor, as the
    // segment's fd_owner holds it open.
    auto copy = std::make_shared<const UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy->valid())
      return Error::FromErrno(errno, "dup", "");
    last_source_fd_ = fd;
    last_copy_ = std::move(copy);
  }
  segments_.push_back({.bytes = {},
                       .fd = last_copy_->get(),
                       .fd_owner = last_copy_,
                       .source = nullptr,
                       .offset = offset,
                       .count = count});
  return Ok();
}

void HeldResponse::AppendSourceRange(std::shared_ptr<RangeSource> source, std::uint64_t offset,
                                     std::uint64_t count) {
  segments_.push_back({.bytes = {},
                       .fd = -1,
                       .fd_owner = nullptr,
                       .source = std::move(source),
                       .offset = offset,
                       .count = count});
}

void HeldResponseWriter::WriteHeader(int status) {
  // Until the answer is committed the last valid status wins; later calls and values outside 100
  // to 999 are ignored.
  if (!committed_ && status >= 100 && status <= 999)
    status_ = status;
}

// Ranges are referred to only where their bytes go out unframed after the headers; a range too
// small to be worth a segment of its own, or one that must be framed, is copied.
Result<HeldResponseWriter::RangeWay> HeldResponseWriter::PlaceRange(std::uint64_t count) {
  committed_ = true;
  // No bytes go out here, yet the count is kept, so that Finish can declare the length a HEAD
  // request asks about.
  if (head_ || !BodyAllowed(status_)) {
    size_ += count;
    return RangeWay::kCounted;
  }
  // Without a declared length the framing is still open, so the range passes through WriteBody,
  // which picks a length, chunks or closing.
  if (!headers_sent_ && !headers_.Has("Content-Length"))
    return RangeWay::kCopied;
  if (!headers_sent_) {
    // A small range goes out with the headers in one write: one system call and one segment
    // instead of a header segment and a range.
    if (count <= kInlineFileBytes)
      return RangeWay::kCopied;
    if (auto s = AppendHeaders(""); !s.ok())
      return s.error();
  }
  // Each chunk needs its size line and trailing CRLF around the data, which a bare reference to a
  // range cannot carry.
  if (chunked_ || !pending_.empty())
    return RangeWay::kCopied;
  return RangeWay::kReferred;
}

Result<std::size_t> HeldResponseWriter::SendFile(int fd, std::uint64_t offset,
                                                 std::uint64_t count) {
  auto way = PlaceRange(count);
  if (!way.ok())
    return way.error();
  if (*way == RangeWay::kCopied)
    return CopyFile(fd, offset, count);
  if (*way == RangeWay::kReferred) {
    if (auto s = out_.AppendFileRange(fd, offset, count); !s.ok())
      return Fail(s.error());
    // Only the referred case adds to size_ here: PlaceRange has already counted kCounted ranges,
    // and WriteBody counts copied ones.
    size_ += count;
  }
  return static_cast<std::size_t>(count);
}

Result<std::size_t> HeldResponseWriter::SendSource(std::shared_ptr<RangeSource> source,
                                                   std::uint64_t offset, std::uint64_t count) {
  auto way = PlaceRange(count);
  if (!way.ok())
    return way.error();
  if (*way == RangeWay::kCopied)
    return ResponseWriter::SendSource(std::move(source), offset, count);
  if (*way == RangeWay::kReferred) {
    out_.AppendSourceRange(std::move(source), offset, count);
    size_ += count;
  }
  return static_cast<std::size_t>(count);
}

Status HeldResponseWriter::Flush() {
  committed_ = true;
  if (head_ || failed_)
    return Ok();
  if (!headers_sent_) {
    // A flush gives up the chance to declare a length, even for a tiny body, so the framing must
    // be chosen before the headers are written.
    if (!headers_.Has("Content-Length") && BodyAllowed(status_))
      StartStreaming();
    std::string body = std::move(pending_);
    pending_.clear();
    return AppendHeaders(body);
  }
  return Ok();
}

bool HeldResponseWriter::Finish() {
  if (failed_)
    return false;
  if (!headers_sent_) {
    std::optional<std::uint64_t> length;
    // A GET without a body gets length 0. A HEAD handler that wrote nothing gets no length, since
    // zero bytes written does not show how long the GET body would be.
    if (BodyAllowed(status_) && !headers_.Has("Content-Length") && (!head_ || size_ > 0))
      length = head_ ? size_ : pending_.size();
    std::string body = std::move(pending_);
    pending_.clear();
    if (!AppendHeaders(head_ ? std::string_view() : std::string_view(body), length).ok())
      return false;
  } else if (chunked_) {
    // The zero-size chunk marks the end of a chunked body; without it the client would keep
    // waiting.
    if (!Append({"0\r\n\r\n"}).ok())
      return false;
  }
  // If 100 bytes were declared and 60 written, the client would take the next answer's first 40
  // bytes as body, so the connection must not be reused.
  if (declared_length_ && !head_ && BodyAllowed(status_) && *declared_length_ != size_)
    return false;
  return keep_alive_ && !close_delimited_;
}

Result<std::size_t> HeldResponseWriter::WriteBody(std::string_view data) {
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
      if (auto s = AppendHeaders(data); !s.ok())
        return s.error();
      return data.size();
    }
    pending_.append(data);
    size_ += data.size();
    // Writes of 3000 and 1000 bytes stay held at 4000; another 200 makes 4200, which passes the
    // limit, and all 4200 go out as the first chunk.
    if (pending_.size() <= kLengthDecisionBytes)
      return data.size();
    StartStreaming();
    std::string body = std::move(pending_);
    pending_.clear();
    if (auto s = AppendHeaders(body); !s.ok())
      return s.error();
    return data.size();
  }
  if (auto s = AppendBody(data); !s.ok())
    return s.error();
  size_ += data.size();
  return data.size();
}

void HeldResponseWriter::StartStreaming() {
  // Must run before AppendHeaders, which reads these flags and the field set here. HTTP/1.0 has no
  // chunks, so there the end of the connection marks the end of the body.
  if (version_ >= 11) {
    chunked_ = true;
    headers_.Set("Transfer-Encoding", "chunked");
  } else {
    close_delimited_ = true;
  }
}

Status HeldResponseWriter::AppendHeaders(std::string_view first_body,
                                         std::optional<std::uint64_t> own_length) {
  headers_sent_ = true;
  committed_ = true;
  // Dropping the fields before the length is read also leaves declared_length_ unset.
  if (!BodyAllowed(status_)) {
    headers_.Del("Content-Length");
    headers_.Del("Transfer-Encoding");
  }
  char length_digits[24];
  std::string_view length;
  if (own_length) {
    declared_length_ = own_length;
    length = {length_digits,
              std::to_chars(std::begin(length_digits), std::end(length_digits), *own_length).ptr};
  } else if (std::string cl = headers_.Get("Content-Length"); !cl.empty()) {
    try {
      declared_length_ = std::stoull(cl);
    } catch (const std::exception&) {
      // With a value that stoull cannot read there is nothing for Finish to compare with the bytes
      // written.
      declared_length_.reset();
    }
  }
  // The fields the writer adds go after the handler's: "Content-Length", "Date", "Connection".
  const std::string_view date = headers_.Has("Date") ? std::string_view() : HttpDate();
  std::string_view connection;
  // "close" is announced when reuse is ruled out or the body ends with the connection. HTTP/1.0
  // closes by default, so reuse has to be stated there, while HTTP/1.1 needs no field.
  if (!(keep_alive_ && !close_delimited_))
    connection = "close";
  else if (version_ == 10)
    connection = "keep-alive";
  if (!connection.empty())
    headers_.Del("Connection");
  // With no field of its own to add, the writer honours a "close" set by the handler, and Finish
  // then reports no reuse.
  if (connection == "close" ||
      (connection.empty() && EqualFold(headers_.Get("Connection"), "close")))
    keep_alive_ = false;

  // The status line, the names and framing of the writer's own fields and a chunk's framing.
  constexpr std::size_t kFixedBytes = 160;
  // The four extra bytes per field are ": " and CRLF. Reserving the sum lets the head be built in
  // one allocation.
  std::size_t size =
      kFixedBytes + length.size() + date.size() + connection.size() + first_body.size();
  for (const auto& [name, value] : headers_.fields())
    size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  AppendStatusLine(head, version_, status_);
  const auto field = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  for (const auto& [name, value] : headers_.fields())
    field(name, value);
  if (own_length)
    field("Content-Length", length);
  if (!date.empty())
    field("Date", date);
  if (!connection.empty())
    field("Connection", connection);
  head += "\r\n";
  // An empty first body must not be framed, because a chunk of size 0 would end the body. 4200
  // bytes get the size line "1068" in hexadecimal.
  if (!first_body.empty() && chunked_) {
    char size_digits[24];
    head.append(
        size_digits,
        std::to_chars(std::begin(size_digits), std::end(size_digits), first_body.size(), 16).ptr);
    head += "\r\n";
    head += first_body;
    head += "\r\n";
  } else {
    head += first_body;
  }
  return Append(std::move(head));
}

Status HeldResponseWriter::AppendBody(std::string_view data) {
  if (data.empty())
    return Ok();
  if (chunked_) {
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
    // Passing the three parts together makes one memory decision for the whole chunk.
    return Append({size_line, data, "\r\n"});
  }
  return Append({data});
}

Status HeldResponseWriter::Append(std::initializer_list<std::string_view> parts) {
  if (auto s = out_.AppendBytes(parts); !s.ok())
    return Fail(s.error()).error();
  return Ok();
}

Status HeldResponseWriter::Append(std::string&& bytes) {
  if (auto s = out_.AppendBytes(std::move(bytes)); !s.ok())
    return Fail(s.error()).error();
  return Ok();
}

Result<std::size_t> HeldResponseWriter::CopyFile(int fd, std::uint64_t offset,
                                                 std::uint64_t count) {
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(count, 64 * 1024)));
  std::uint64_t done = 0;
  while (done < count) {
    // The last read is cut to what remains of the range: 150000 bytes are read as 65536, 65536 and
    // 18928.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), count - done));
    const ssize_t n = RetryOnEintr(
        [&] { return ::pread(fd, buf.data(), want, static_cast<off_t>(offset + done)); });
    if (n < 0)
      return Error::FromErrno(errno, "read", "");
    // The file ended before the range did, so the caller gets a count smaller than it asked for.
    if (n == 0)
      break;
    auto w = WriteBody(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!w)
      return w.error();
    done += static_cast<std::uint64_t>(n);
  }
  return static_cast<std::size_t>(done);
}

Result<std::size_t> HeldResponseWriter::Fail(Error err) {
  // The flag is never cleared: later writes to the body return an error and Finish returns false.
  failed_ = true;
  keep_alive_ = false;
  return err;
}

}  // namespace tools::http
