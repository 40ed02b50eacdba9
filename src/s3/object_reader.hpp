// A lazily fetched S3 object: readable at any position, it asks the store for one window of
// bytes at a time, so an object of any size is read with bounded memory. All reads come from
// one version of the object: the one given at the start, or else the one the first read saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/s3/client.hpp"

namespace file_storage::s3 {

class ObjectReader {
 public:
  // `known`: the object's facts from a HEAD request, so that even the first reads ask for that
  // version.
  ObjectReader(Client client, tools::Context ctx, std::string bucket, std::string key,
               std::size_t window, std::optional<ObjectInfo> known = std::nullopt);

  // Fills `buffer` from `offset`; fewer bytes only at the end of the object (0 past it). Reads
  // at least a window long may run at once from several threads (a download reads ahead).
  tools::Result<std::size_t> ReadAt(std::span<char> buffer, std::int64_t offset);
  // Fills `buffer` from `offset` of the range that ends at `end` (exclusive), read front to
  // back: one GET streams the whole range, and a call that goes on where the previous one ended
  // reads on from it (any other starts a new GET). Fewer bytes only at the end of the object.
  tools::Result<std::size_t> ReadStreamed(std::span<char> buffer, std::int64_t offset,
                                          std::int64_t end);
  // Reads on from where the previous Read ended.
  tools::Result<std::size_t> Read(std::span<char> buffer);
  // The object's facts: from an earlier read's answer, or a HEAD request.
  tools::Result<ObjectInfo> Stat();
  // Drops the buffered window; reading afterwards fails.
  tools::Status Close();

  const std::string& bucket() const { return bucket_; }
  const std::string& key() const { return key_; }

 private:
  // Fetches into `buffer` with `lock` held; when the buffer is the caller's, the lock is let go
  // while the store answers.
  tools::Result<std::size_t> Fetch(std::span<char> buffer, std::int64_t offset,
                                   std::unique_lock<std::mutex>& lock, bool callers_buffer);

  Client client_;
  tools::Context ctx_;
  std::string bucket_;
  std::string key_;
  std::size_t window_size_;
  std::int64_t position_ = 0;  // of Read, which one thread uses at a time
  // Guards the fields below; behind a pointer so that the reader stays movable.
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::vector<char> window_;  // bytes [window_offset_, window_offset_ + window_.size())
  std::int64_t window_offset_ = 0;
  std::optional<ObjectInfo> info_;
  bool closed_ = false;
  // The GET that ReadStreamed reads on: bytes [position, end) of its answer are still to come.
  struct Stream {
    AnswerStream answer;
    std::int64_t position = 0;
    std::int64_t end = 0;
  };
  std::optional<Stream> stream_;
};

}  // namespace file_storage::s3
