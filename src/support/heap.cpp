/*
 * Asks glibc to trim its heap; with other C libraries the call does nothing.
 */
#include "support/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orv {

void release_free_heap_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace orv
