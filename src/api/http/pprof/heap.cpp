/*
 * Reads heap figures from whichever allocator the build links. With FS_TCMALLOC set, the calls go
 * to the process-wide MallocExtension instance; otherwise both profile functions return an error,
 * the release function does nothing, and the byte count comes from mallinfo2. Both branches define
 * the same four functions, so callers need no condition of their own.
 */
#include "src/api/http/pprof/heap.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#if FS_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace file_storage::api::http::pprof {

#if FS_TCMALLOC

tools::Result<std::string> HeapSample() {
  // tcmalloc reads the sampling period once, when it starts; without one it keeps no samples.
  const char* period = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  // atoll gives 0 for text that does not start with a number, so such a value is refused too.
  if (period == nullptr || std::atoll(period) <= 0)
    return tools::Error(
        "heap profiles need allocation sampling: start the service with "
        "TCMALLOC_SAMPLE_PARAMETER set to a sampling period in bytes, such as 524288");
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  return sample;
}

tools::Result<std::string> HeapGrowthStacks() {
  std::string stacks;
  MallocExtension::instance()->GetHeapGrowthStacks(&stacks);
  return stacks;
}

void ReturnFreeMemoryEverySecond() {
  // A static local is initialized once, even under concurrent calls, so repeated calls start no
  // second thread.
  static const bool started = [] {
    std::thread([] {
      while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        MallocExtension::instance()->ReleaseFreeMemory();
      }
    }).detach();  // lives as long as the process
    return true;
  }();
  (void)started;
}

std::uint64_t HeapInUseBytes() {
  std::size_t bytes = 0;
  MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
  return bytes;
}

#else

namespace {
constexpr std::string_view kNoTcmalloc =
    "heap profiles come from tcmalloc, which this build does not link (sanitizer builds bring "
    "an allocator of their own; configure with -DFS_TCMALLOC=ON and without FS_SANITIZE)";
}

tools::Result<std::string> HeapSample() {
  return tools::Error(std::string(kNoTcmalloc));
}

tools::Result<std::string> HeapGrowthStacks() {
  return tools::Error(std::string(kNoTcmalloc));
}

void ReturnFreeMemoryEverySecond() {}

std::uint64_t HeapInUseBytes() {
  // Large blocks are mapped outside the arenas and counted in hblkhd, so uordblks alone would miss
  // them.
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

#endif

}  // namespace file_storage::api::http::pprof
