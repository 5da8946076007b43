/*
 * Keeps glibc's malloc to one arena unless getrlimit reports the address space as unlimited.
 */
#include "vendrel/base/allocator.h"

#include <malloc.h>
#include <sys/resource.h>

namespace vendrel {

void ShareOneHeapUnderALimit() {
#ifdef M_ARENA_MAX
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY) return;
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace vendrel
