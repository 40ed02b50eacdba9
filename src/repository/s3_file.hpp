// An S3 object opened for reading as the File of the S3 back end.
#pragma once

#include <utility>

#include "src/repository/file_repo.hpp"
#include "src/s3/object_reader.hpp"

namespace file_storage::repository {

class S3ObjectFile final : public S3File {
 public:
  explicit S3ObjectFile(s3::ObjectReader reader) : reader_(std::move(reader)) {}

  tools::Result<std::size_t> ReadAt(std::span<char> buffer, std::int64_t offset) override {
    return reader_.ReadAt(buffer, offset);
  }
  tools::Result<std::size_t> ReadStreamed(std::span<char> buffer, std::int64_t offset,
                                          std::int64_t end) override {
    return reader_.ReadStreamed(buffer, offset, end);
  }
  tools::Status Close() override { return reader_.Close(); }

 private:
  s3::ObjectReader reader_;
};

}  // namespace file_storage::repository
