#include "app/utils/heap.hpp"

#include <malloc.h>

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

}  // namespace marrobel
