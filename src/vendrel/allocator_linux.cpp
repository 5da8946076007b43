/*
 * Caps malloc at one arena, shared by all threads.
 */
#include "vendrel/allocator.h"

#include <malloc.h>

namespace vendrel {

// Does nothing where <malloc.h> defines no M_ARENA_MAX.
void ShareOneHeap() {
#ifdef M_ARENA_MAX
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace vendrel
