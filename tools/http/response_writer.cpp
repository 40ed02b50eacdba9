/*
 * Copies a byte range of a source into the response body, one bounded chunk at a time, for writers
 * that don't override this default.
 */
#include "tools/http/response_writer.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tools::http {

namespace {

// Bytes of a source read per call when they are copied into the body.
constexpr std::uint64_t kCopyChunkBytes = 1 << 20;

}  // namespace

Result<std::size_t> ResponseWriter::SendSource(std::shared_ptr<RangeSource> source,
                                               std::uint64_t offset, std::uint64_t count) {
  // The buffer never exceeds the range: a count of 10 allocates 10 bytes, and 0 skips the loop and
  // returns 0.
  std::vector<char> chunk(static_cast<std::size_t>(std::min(count, kCopyChunkBytes)));
  std::uint64_t done = 0;
  while (done < count) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), count - done));
    auto n = source->ReadAt(std::span<char>(chunk.data(), want), offset + done, offset + count);
    if (!n.ok())
      return n.error();
    // A zero read would leave `done` unchanged and the loop endless.
    if (*n == 0)
      return Error("http: source ended before the announced length");
    if (auto written = Write(std::string_view(chunk.data(), *n)); !written.ok())
      return written.error();
    done += *n;
  }
  return static_cast<std::size_t>(done);
}

}  // namespace tools::http
