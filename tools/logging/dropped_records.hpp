// Records that log outputs dropped because they could not keep up, counted per output name for
// the life of the process: an output that replaces another of the same name adds to its count,
// and the metrics read every count from here.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tools::logging {

// The count of the output named `output`, shared by every output of that name; it lives until
// the process ends.
std::atomic<std::uint64_t>& DroppedRecordsCounter(const std::string& output);

struct DroppedRecords {
  std::string output;
  std::uint64_t count = 0;
};

// Every output named so far (those that never dropped anything too), sorted by name.
std::vector<DroppedRecords> DroppedRecordCounts();

}  // namespace tools::logging
