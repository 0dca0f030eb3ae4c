#pragma once

#include <cstdint>

namespace marrobel {

// Keeps the C heap from handing memory back to the system after every large message and taking it again for
// the next: a large offer writes and reads hundreds of messages of up to a megabyte each, and by default each
// one above the allocator's thresholds is mapped and unmapped, or shrinks the heap, page-faulting its memory
// in anew. Also lets the heaps of other threads than the first grow in large steps (see heap.cpp). Called
// once at program start, before other threads exist.
void tuneHeapForLargeMessages();

// Restarts the program in place (same process, same arguments) with the C allocator set to back its heap
// with transparent huge pages, where the system hands them out on request and the setting is not already
// in the environment. Building or reading the list of a large offer touches hundreds of megabytes of new
// heap; on virtual machines each first touch of a 4 KiB page is a costly fault, and 2 MiB pages cut those
// faults by a factor of 512 (a 100,000-file offer went from 5.9 s to 4.1 s). Returns only when no restart
// took place. Called first thing in main, before other threads exist.
void restartWithHugePageHeap(char** argv);

// Hands the free memory of the C heap back to the system: after a large piece of work has ended (a manifest
// of many thousand files), whose memory the tuning above would otherwise keep.
void returnFreeHeapMemory();

// Raises the soft limit of open descriptors to the hard limit, so that a burst of connections meets the caps
// of the local server rather than the system's default of 1,024. Gives the limit now in force (0 when it
// cannot be read). Called once at program start.
std::uint64_t raiseDescriptorLimit();

}  // namespace marrobel
