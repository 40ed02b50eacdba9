/*
 * Reads one object through three paths that share the mutex and the object's facts in info_.
 * ReadAt serves small reads from a buffered window and lets large ones bypass it, Read adds a
 * running position on top of ReadAt, and ReadStreamed keeps one GET open across consecutive calls.
 * Whichever answer or Stat first fills info_ fixes the ETag that later requests carry. After
 * Close, reads and Stat fail.
 */
#include "src/s3/object_reader.hpp"

#include <algorithm>
#include <cstring>

namespace file_storage::s3 {

// Sends no request. With a window of 0 nothing is ever buffered, because every ReadAt then counts
// as a large one.
ObjectReader::ObjectReader(Client client, tools::Context ctx, std::string bucket, std::string key,
                           std::size_t window, std::optional<ObjectInfo> known)
    : client_(std::move(client)),
      ctx_(std::move(ctx)),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      window_size_(window),
      info_(std::move(known)) {}

tools::Result<std::size_t> ObjectReader::Fetch(std::span<char> buffer, std::int64_t offset,
                                               std::unique_lock<std::mutex>& lock,
                                               bool callers_buffer) {
  // Once one answer named the object's version, later ranges must come from that version:
  // an object replaced between two reads fails instead of mixing the bytes of both.
  const std::string etag = info_ ? info_->etag : std::string();
  // The ETag was copied above because another thread may replace info_ once the lock is open. A
  // fetch into window_ keeps the lock, since that buffer is shared.
  if (callers_buffer)
    lock.unlock();
  auto read = client_.ReadRange(ctx_, bucket_, key_, offset, buffer, etag);
  if (callers_buffer)
    lock.lock();
  if (!read.ok())
    return read.error();
  // An answer past the end leaves the facts already known untouched.
  if (!read->past_end)
    info_ = std::move(read->info);
  return read->bytes;
}

tools::Result<std::size_t> ObjectReader::ReadAt(std::span<char> buffer, std::int64_t offset) {
  std::unique_lock lock(*mutex_);
  if (closed_)
    return tools::Error("s3 ObjectReader ReadAt failed: the reader is closed");
  if (offset < 0)
    return tools::Error("s3 ObjectReader ReadAt failed: negative offset");
  if (buffer.empty())
    return std::size_t{0};
  // Once the size is known, reads at or past the end cost no request.
  if (info_ && offset >= info_->size)
    return std::size_t{0};
  const std::int64_t window_end = window_offset_ + static_cast<std::int64_t>(window_.size());
  // The window serves a read only if it covers it whole; a partial overlap is fetched anew from
  // offset rather than stitched together.
  if (offset < window_offset_ || offset + static_cast<std::int64_t>(buffer.size()) > window_end) {
    // Large reads go straight into the caller's buffer; small ones fetch a window, so that
    // reading an object in small pieces costs one request per window, not per piece.
    if (buffer.size() >= window_size_) {
      auto n = Fetch(buffer, offset, lock, true);
      if (!n.ok())
        return tools::Wrap(n.error(), "s3 ObjectReader ReadAt failed");
      return n;
    }
    window_.resize(window_size_);
    auto n = Fetch(window_, offset, lock, false);
    if (!n.ok()) {
      // The window was already resized for the fetch, so its contents must not be served as object
      // data after a failure.
      window_.clear();
      return tools::Wrap(n.error(), "s3 ObjectReader ReadAt failed");
    }
    // Near the end of the object fewer bytes arrive; the window's size must match them because
    // window_end is computed from it.
    window_.resize(*n);
    window_offset_ = offset;
  }
  const auto skip = static_cast<std::size_t>(offset - window_offset_);
  // With a window of 100 bytes at 1000, a read of 20 at 1030 skips 30 and copies min(20, 70) = 20.
  // If a fresh fetch brought only 5 bytes, skip is 0 and 5 are copied.
  const std::size_t n = std::min(buffer.size(), window_.size() - std::min(skip, window_.size()));
  std::memcpy(buffer.data(), window_.data() + skip, n);
  return n;
}

tools::Result<std::size_t> ObjectReader::ReadStreamed(std::span<char> buffer, std::int64_t offset,
                                                      std::int64_t end) {
  // Held for the whole call, waiting for the store included, because stream_ is shared; streamed
  // reads therefore run one at a time.
  const std::lock_guard lock(*mutex_);
  if (closed_)
    return tools::Error("s3 ObjectReader ReadStreamed failed: the reader is closed");
  if (offset < 0)
    return tools::Error("s3 ObjectReader ReadStreamed failed: negative offset");
  if (info_)
    end = std::min(end, info_->size);
  if (buffer.empty() || offset >= end)
    return std::size_t{0};
  // Both ends must match: a stream at 4096 that ends at 8192 goes on only for offset 4096 and the
  // same end, after clipping to the object's size.
  if (!stream_ || stream_->position != offset || stream_->end != end) {
    // Ends the old GET before the next one is opened, and leaves no stream behind if opening
    // fails.
    stream_.reset();
    // The version looked up, or else the one this answer names, is the one every later range
    // asks for.
    auto opened =
        client_.StreamRange(ctx_, bucket_, key_, offset, end, info_ ? info_->etag : std::string());
    if (!opened.ok())
      return tools::Wrap(opened.error(), "s3 ObjectReader ReadStreamed failed");
    if (opened->past_end)
      return std::size_t{0};
    info_ = std::move(opened->info);
    // The size may be known only now. For an end of 10000 on a 6000-byte object the stream stops
    // at 6000, and the next call's end is clipped to 6000 too, so it matches.
    stream_.emplace(Stream{std::move(*opened->answer), offset, std::min(end, info_->size)});
  }
  // Never asks beyond the stream's end, which is why a shorter count below means a cut-off answer
  // and not the end of the object.
  const auto want =
      static_cast<std::size_t>(std::min<std::int64_t>(stream_->end - offset, buffer.size()));
  auto n = stream_->answer.Read(buffer.first(want));
  if (!n.ok()) {
    // A failed answer cannot be read on from; the next call opens a new GET at its own offset.
    stream_.reset();
    return tools::Wrap(n.error(), "s3 ObjectReader ReadStreamed failed");
  }
  if (*n < want) {
    stream_.reset();
    return tools::Error("s3 ObjectReader ReadStreamed failed: the store's answer ended " +
                        std::to_string(want - *n) + " bytes early");
  }
  stream_->position += static_cast<std::int64_t>(*n);
  // A finished answer gives its connection back for the next request.
  if (stream_->position == stream_->end)
    stream_.reset();
  return n;
}

tools::Result<std::size_t> ObjectReader::Read(std::span<char> buffer) {
  // ReadAt takes the mutex itself, so it must not be held here. The position moves only on
  // success, and a failed read can be repeated from the same place.
  auto n = ReadAt(buffer, position_);
  if (n.ok())
    position_ += static_cast<std::int64_t>(*n);
  return n;
}

tools::Result<ObjectInfo> ObjectReader::Stat() {
  const std::lock_guard lock(*mutex_);
  if (closed_)
    return tools::Error("s3 ObjectReader Stat failed: the reader is closed");
  // The HEAD answer is kept, so it is asked for at most once and also fixes the version for later
  // reads.
  if (!info_) {
    auto info = client_.StatObject(ctx_, bucket_, key_);
    if (!info.ok())
      return tools::Wrap(info.error(), "s3 ObjectReader Stat failed");
    info_ = std::move(*info);
  }
  return *info_;
}

tools::Status ObjectReader::Close() {
  const std::lock_guard lock(*mutex_);
  // Waits for any call that holds the lock. A large ReadAt already waiting for the store goes on,
  // as it has released the lock and fills its caller's buffer.
  closed_ = true;
  stream_.reset();
  window_.clear();
  window_.shrink_to_fit();
  return tools::Ok();
}

}  // namespace file_storage::s3
