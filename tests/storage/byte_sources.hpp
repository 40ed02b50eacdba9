// Byte sources for upload tests: text in small pieces, and a source that fails part-way.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "src/repository/file_repo.hpp"

namespace file_storage::testing {

// Hands out `text` at most `piece` bytes per read, so writers see several reads.
class TextSource final : public repository::ByteSource {
 public:
  explicit TextSource(std::string text, std::size_t piece = 7)
      : text_(std::move(text)), piece_(piece) {}
  tools::Result<std::size_t> Read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), piece_, text_.size() - offset_});
    std::memcpy(buffer.data(), text_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// Yields `before` bytes and then fails, as a dropped connection would.
class FailingSource final : public repository::ByteSource {
 public:
  explicit FailingSource(std::string before) : inner_(std::move(before)) {}
  tools::Result<std::size_t> Read(std::span<char> buffer) override {
    auto n = inner_.Read(buffer);
    if (n.ok() && *n == 0)
      return tools::Error("connection reset by peer");
    return n;
  }

 private:
  TextSource inner_;
};

}  // namespace file_storage::testing
