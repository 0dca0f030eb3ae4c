#pragma once

namespace marrobel {

// Keeps the C heap from handing memory back to the system after every large message and taking it again for
// the next: a large offer writes and reads hundreds of messages of up to a megabyte each, and by default each
// one above the allocator's thresholds is mapped and unmapped, or shrinks the heap, page-faulting its memory
// in anew. Called once at program start, before other threads exist.
void tuneHeapForLargeMessages();

}  // namespace marrobel
