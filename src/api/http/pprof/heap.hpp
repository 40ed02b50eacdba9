// What the allocator can tell about the heap: the sampled live objects and the stacks where the
// heap grew (tcmalloc, in the formats google-pprof reads), and the bytes in use.
#pragma once

#include <cstdint>
#include <string>

#include "tools/core/error.hpp"

namespace file_storage::api::http::pprof {

// tcmalloc keeps what the service freed for later instead of giving it back, so a burst of
// requests would leave the process at its peak size for good. Once a second a thread hands the
// free pages back to the system (glibc's allocator gives large blocks back by itself: there this
// does nothing).
void ReturnFreeMemoryEverySecond();

// The heap sample of the live objects. Fails, saying why, when this build does not link tcmalloc
// or tcmalloc was started without sampling (TCMALLOC_SAMPLE_PARAMETER).
tools::Result<std::string> HeapSample();
// The stacks of the allocations that made the heap grow. Fails without tcmalloc.
tools::Result<std::string> HeapGrowthStacks();
// Bytes the program holds in allocated blocks.
std::uint64_t HeapInUseBytes();

}  // namespace file_storage::api::http::pprof
