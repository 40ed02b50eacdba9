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
  // Fills `buffer` from `offset` of a range that ends at `end` (exclusive). The reads of a range
  // come front to back, one at a time, so a store may send all of the range in one answer. May
  // block (it is never called on an event loop); fewer bytes only at the end of the source (0
  // past it).
  virtual Result<std::size_t> ReadAt(std::span<char> buffer, std::uint64_t offset,
                                     std::uint64_t end) = 0;
};

}  // namespace tools::http
