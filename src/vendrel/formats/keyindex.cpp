/*
 * Places entries by linear probing from the hash's low bits and grows by doubling; the slots left
 * free are what ends a probe.
 */
#include "vendrel/formats/keyindex.h"

#include <functional>

namespace vendrel {

uint64_t KeyIndex::Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

void KeyIndex::Reserve(size_t n) {
  size_t capacity = slots_.empty() ? 16 : slots_.size();
  while (capacity < 2 * n) capacity *= 2;
  if (capacity != slots_.size()) Rehash(capacity);
}

void KeyIndex::Prefetch(uint64_t h) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
}

void KeyIndex::Insert(uint64_t h, size_t position) {
  // With 16 slots the ninth entry gives 2 * 9 > 16, so the table doubles to 32 before the slot is
  // chosen.
  if (2 * (count_ + 1) > slots_.size()) Reserve(count_ + 1);
  size_t i = h & mask_;
  while (slots_[i].position != kNone) i = (i + 1) & mask_;
  slots_[i] = Slot{h, position};
  ++count_;
}

void KeyIndex::Rehash(size_t capacity) {
  std::vector<Slot, TableAllocator<Slot>> old(capacity);
  old.swap(slots_);
  // Must precede the loop: each entry's first slot depends on the new mask.
  mask_ = capacity - 1;
  for (const Slot& s : old) {
    if (s.position == kNone) continue;
    size_t i = s.hash & mask_;
    while (slots_[i].position != kNone) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace vendrel
