#pragma once

#include <cstdint>

namespace marrobel {

// Keeps the C heap from handing memory back to the system after every large message and taking it again for
// the next: a large offer writes and reads hundreds of messages of up to a megabyte each, and by default each
// one above the allocator's thresholds is mapped and unmapped, or shrinks the heap, page-faulting its memory
// in anew. Called once at program start, before other threads exist.
void tuneHeapForLargeMessages();

// Hands the free memory of the C heap back to the system: after a large piece of work has ended (a manifest
// of many thousand files), whose memory the tuning above would otherwise keep.
void returnFreeHeapMemory();

// Raises the soft limit of open descriptors to the hard limit, so that a burst of connections meets the caps
// of the local server rather than the system's default of 1,024. Gives the limit now in force (0 when it
// cannot be read). Called once at program start.
std::uint64_t raiseDescriptorLimit();

}  // namespace marrobel
