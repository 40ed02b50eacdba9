// File responses after RFC 9110: "Last-Modified", conditional requests (304, 412), byte ranges
// (206, multipart/byteranges, 416), "Accept-Ranges", "Content-Length", no body for HEAD, and the
// content type by name or by the first bytes. Files are sent from disk without being read into
// memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/http/request.hpp"
#include "tools/http/response_writer.hpp"

namespace tools::http {

// What a file response serves: bytes of a known size, readable at any offset.
class Content {
 public:
  virtual ~Content() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads up to n bytes at offset; fewer only at the end.
  virtual Result<std::size_t> ReadAt(char* buf, std::size_t n, std::uint64_t offset) const = 0;
  // Writes `count` bytes from offset to the response body.
  virtual Status SendTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t count) const = 0;
};

// An open file (not owned), sent with sendfile(2).
class FileContent final : public Content {
 public:
  FileContent(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  Result<std::size_t> ReadAt(char* buf, std::size_t n, std::uint64_t offset) const override;
  Status SendTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t count) const override;

 private:
  int fd_;
  std::uint64_t size_;
};

// Bytes held in memory.
class MemoryContent final : public Content {
 public:
  explicit MemoryContent(std::string data) : data_(std::move(data)) {}
  std::uint64_t Size() const override { return data_.size(); }
  Result<std::size_t> ReadAt(char* buf, std::size_t n, std::uint64_t offset) const override;
  Status SendTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t count) const override;
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// One satisfiable byte range: `length` bytes from `start`.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// Why a "Range" header is not served as asked.
enum class RangeError {
  kInvalid,    // syntax error
  kNoOverlap,  // every range lies past the end (416 with "Content-Range: bytes */size")
};

// Parses a "Range" header value against a representation of `size` bytes. An empty value gives
// no ranges. Unsatisfiable ranges among satisfiable ones are dropped; ends past the size are
// cut to the size.
struct ParsedRanges {
  std::vector<ByteRange> ranges;
  std::optional<RangeError> error;
};
ParsedRanges ParseRange(std::string_view header, std::uint64_t size);

// HTTP dates: the preferred IMF-fixdate form and the two obsolete forms that recipients accept.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// Answers `request` with `content`. `name` gives the content type by its extension when the
// handler has not set "Content-Type" (a set value, even an empty one, is kept); failing that the
// first 512 bytes decide. A `modtime` at the epoch counts as unknown: no "Last-Modified" and no
// date conditions.
void ServeContent(ResponseWriter& w, const Request& request, std::string_view name,
                  std::chrono::system_clock::time_point modtime, const Content& content);

}  // namespace tools::http
