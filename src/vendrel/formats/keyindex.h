// An index from keys to list positions held in fixed-size slots: each key's 64-bit hash and
// the position of its entry, in a table of open addressing (a power of two of slots, at most
// half of them used, probed one after another). The keys themselves stay with the list's
// entries: a hash that matches is confirmed by the caller comparing the key with its entry's.
// So an entry costs the index 32 to 64 bytes and no allocation of its own, and a look-up is,
// in the common case, one probe of memory. One thread changes an index; Find may run on
// several threads at once while none changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vendrel {

// Memory for a table probed at random: from 2 MiB up, aligned to and advised for huge pages
// (where the system gives them on request), so that a probe seldom also misses the address
// translation, which a prefetch would otherwise wait for. In keyindex_linux.cpp.
void* AllocateTable(size_t bytes);
void FreeTable(void* table, size_t bytes);

template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  explicit TableAllocator(const TableAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateTable(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeTable(p, n * sizeof(T)); }
  bool operator==(const TableAllocator&) const { return true; }
};

class KeyIndex {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  // The hash under which `key` is kept.
  static uint64_t Hash(std::string_view key);

  // Makes room for `n` entries without growing again.
  void Reserve(size_t n);

  // The position kept under hash `h` for which `same(position)` is true (the caller's key
  // equals that entry's), or kNone.
  template <class Same>
  size_t Find(uint64_t h, const Same& same) const {
    if (slots_.empty()) return kNone;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.position == kNone) return kNone;
      if (s.hash == h && same(s.position)) return s.position;
    }
  }

  // Starts bringing the first slot probed for `h` into the cache, for a Find or Insert soon
  // after: in a table larger than the caches, that probe is otherwise a wait on memory.
  // Out of line: where g++ inlined it into a caller that did nothing else, it dropped it.
  void Prefetch(uint64_t h) const;

  // Keeps `position` under hash `h`; for a key that Find did not find.
  void Insert(uint64_t h, size_t position);

  size_t size() const { return count_; }

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t position = kNone;  // kNone: free
  };
  // Moves every entry into a table of `capacity` slots (a power of two).
  void Rehash(size_t capacity);

  std::vector<Slot, TableAllocator<Slot>> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace vendrel
