#include "app/utils/heap.hpp"

#include <malloc.h>
#include <sys/resource.h>

namespace marrobel {

namespace {

// Blocks below this come from the heap: every peer message (at most 1 MiB) and its parsed and signed forms.
constexpr int kMmapThresholdBytes = 8 * 1024 * 1024;
// Free memory at the top of the heap kept for reuse before it is returned.
constexpr int kTrimThresholdBytes = 128 * 1024 * 1024;

}  // namespace

void tuneHeapForLargeMessages() {
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

void returnFreeHeapMemory() {
  malloc_trim(0);
}

std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace marrobel
