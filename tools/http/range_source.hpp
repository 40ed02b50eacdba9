// Bytes that are read when their answer goes out rather than when the handler writes it: an
// object of a remote store is then fetched piece by piece while the previous piece is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/core/error.hpp"

namespace tools::http {

class RangeSource {
 public:
  virtual ~RangeSource() = default;
  // Fills `buffer` from `offset` and may block (it is never called on an event loop); fewer
  // bytes only at the end (0 past it). Several calls for different ranges may run at once, on
  // different threads: pieces of an answer are read ahead of the one going out.
  virtual Result<std::size_t> ReadAt(std::span<char> buffer, std::uint64_t offset) = 0;
};

}  // namespace tools::http
