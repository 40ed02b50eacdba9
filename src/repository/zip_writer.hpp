// Writing the zip archives the service packs for download. An archive goes front to back into a
// file: each entry's local header, its deflated bytes, then the central directory; nothing of the
// archive is held in memory but the central directory's records.
//
// Deflate is the slow part of packing, so each entry is cut into blocks that are compressed on
// several threads at once and joined into one deflate stream: every block but the last ends on a
// byte boundary (a sync flush) and starts with the 32 KiB before it as its dictionary, which is
// what a single compressor would have seen. Readers see an ordinary deflate entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace file_storage::repository {

// Reads up to buffer.size() bytes of an entry's content at offset; returns 0 at its end.
using EntryReader =
    std::function<tools::Result<std::size_t>(std::span<char> buffer, std::uint64_t offset)>;

class ZipWriter {
 public:
  // Writes into archive_fd (open for writing, empty) from offset 0. `threads` compress at once,
  // the caller's own among them.
  ZipWriter(int archive_fd, unsigned threads);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds a file entry: method 8 (deflate), date and time zero, no attributes. `size` is the
  // expected length of the content (it decides whether the entry needs zip64 sizes); the
  // content is read until `read` reports its end, and a content that outgrows what the header
  // can hold fails. Stops between blocks once ctx ends.
  tools::Status Add(const tools::Context& ctx, std::string_view name, std::uint64_t size,
                    const EntryReader& read);

  // Writes the central directory and its end records. The writer takes no entries afterwards.
  tools::Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace file_storage::repository
