#include "app/utils/heap.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace marrobel {

namespace {

// Blocks below this come from the heap: every peer message (at most 1 MiB) and its parsed and signed forms.
constexpr int kMmapThresholdBytes = 8 * 1024 * 1024;
// Free memory at the top of the heap kept for reuse before it is returned.
constexpr int kTrimThresholdBytes = 128 * 1024 * 1024;
// How far the heap grows past what a request needs. Threads other than the first (the core loop among them)
// allocate from heaps of their own of at most 64 MiB, which the allocator otherwise makes writable a few
// pages at a time as they fill, with no huge pages beyond their first size: a 100,000-file offer built on the
// core loop took over a second longer than on the first thread, most of it in page faults. Padded to the
// whole 64 MiB, such a heap is writable, and given huge pages, from the start; memory is still only taken as
// it is touched.
constexpr int kTopPadBytes = 64 * 1024 * 1024;

constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
constexpr std::string_view kHugePageTunable = "glibc.malloc.hugetlb";

// Whether the kernel gives transparent huge pages to memory that asks for them ("always" or "madvise").
bool hugePagesOnRequest() {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  if (!std::getline(mode, line)) return false;
  return line.find("[always]") != std::string::npos || line.find("[madvise]") != std::string::npos;
}

}  // namespace

void tuneHeapForLargeMessages() {
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  mallopt(M_TOP_PAD, kTopPadBytes);
}

void restartWithHugePageHeap(char** argv) {
  const char* current = std::getenv(kTunablesVariable);
  std::string tunables = current != nullptr ? current : "";
  // Already set, by this restart or by whoever started the program: the allocator follows it as it is.
  if (tunables.find(kHugePageTunable) != std::string::npos || !hugePagesOnRequest()) return;
  if (!tunables.empty()) tunables += ':';
  tunables.append(kHugePageTunable).append("=1");
  if (setenv(kTunablesVariable, tunables.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Not restarted: the program goes on with the heap as it is. The variable stays, so that a program this
  // one starts does not try again.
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
