#pragma once

namespace orv {

// Gives the pages of freed heap memory back to the system. The allocator keeps what a burst of work freed
// (the start-up's parsing, a page's first calls) for reuse, and only the top of each heap is returned on its
// own; after such a burst this returns the free pages in the middle too. Takes the allocator's locks for a
// few milliseconds: call it once a burst has ended, not on a hot path.
void release_free_heap_memory();

}  // namespace orv
