// A lazily fetched S3 object: readable at any position, it asks the store for one window of
// bytes at a time, so an object of any size is read with bounded memory. All reads after the
// first come from the version the first one saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/s3/client.hpp"

namespace file_storage::s3 {

class ObjectReader {
 public:
  ObjectReader(Client client, tools::Context ctx, std::string bucket, std::string key,
               std::size_t window);

  // Fills `buffer` from `offset`; fewer bytes only at the end of the object (0 past it).
  tools::Result<std::size_t> ReadAt(std::span<char> buffer, std::int64_t offset);
  // Reads on from where the previous Read ended.
  tools::Result<std::size_t> Read(std::span<char> buffer);
  // The object's facts: from an earlier read's answer, or a HEAD request.
  tools::Result<ObjectInfo> Stat();
  // Drops the buffered window; reading afterwards fails.
  tools::Status Close();

  const std::string& bucket() const { return bucket_; }
  const std::string& key() const { return key_; }

 private:
  tools::Result<std::size_t> Fetch(std::span<char> buffer, std::int64_t offset);

  Client client_;
  tools::Context ctx_;
  std::string bucket_;
  std::string key_;
  std::size_t window_size_;
  std::vector<char> window_;  // bytes [window_offset_, window_offset_ + window_.size())
  std::int64_t window_offset_ = 0;
  std::int64_t position_ = 0;
  std::optional<ObjectInfo> info_;
  bool closed_ = false;
};

}  // namespace file_storage::s3
