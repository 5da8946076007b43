#include "vendrel/formats/keyindex.h"

#include <sys/mman.h>

#include <new>

namespace vendrel {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void* AllocateTable(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  // Out of memory, this ends the process as any other allocation does (the new handler).
  void* table = ::operator new(bytes, std::align_val_t{kHugePage});
  // Advice only: refused, the table works the same. (The index's tables are powers of two.)
  ::madvise(table, bytes, MADV_HUGEPAGE);
  return table;
}

void FreeTable(void* table, size_t bytes) {
  if (bytes < kHugePage) {
    ::operator delete(table);
  } else {
    ::operator delete(table, std::align_val_t{kHugePage});
  }
}

}  // namespace vendrel
