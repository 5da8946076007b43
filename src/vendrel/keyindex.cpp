#include "vendrel/keyindex.h"

#include <sys/mman.h>

#include <functional>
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

uint64_t KeyIndex::Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

void KeyIndex::Reserve(size_t n) {
  // Doubling from 16 keeps a power of two, as mask_ needs: n = 20 gives 64, since 32 < 40.
  size_t capacity = slots_.empty() ? 16 : slots_.size();
  while (capacity < 2 * n) capacity *= 2;
  if (capacity != slots_.size()) Rehash(capacity);
}

void KeyIndex::Prefetch(uint64_t h) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
}

void KeyIndex::Insert(uint64_t h, size_t position) {
  if (2 * (count_ + 1) > slots_.size()) Reserve(count_ + 1);
  size_t i = h & mask_;
  while (slots_[i].position != kNone) i = (i + 1) & mask_;
  slots_[i] = Slot{h, position};
  ++count_;
}

void KeyIndex::Rehash(size_t capacity) {
  std::vector<Slot, TableAllocator<Slot>> old(capacity);
  old.swap(slots_);
  mask_ = capacity - 1;
  for (const Slot& s : old) {
    if (s.position == kNone) continue;
    // The new mask changes the starting slot; the stored hash gives it without the key.
    size_t i = s.hash & mask_;
    while (slots_[i].position != kNone) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace vendrel
