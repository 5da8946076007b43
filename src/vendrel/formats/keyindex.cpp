#include "vendrel/formats/keyindex.h"

#include <functional>
#include <utility>

#include "vendrel/base/fast_paths.h"
#include "vendrel/base/thread_start.h"

namespace vendrel {
namespace {

// Tables of this many slots (16 bytes each) and more grow on a thread of their own.
constexpr size_t kSuccessorFrom = size_t{1} << 16;

}  // namespace

// The thread's until `ready`; then the inserting thread's.
struct KeyIndex::Successor {
  Thread thread;
  std::atomic<bool> ready{false};
  Table table;
};

KeyIndex::KeyIndex() = default;
KeyIndex::~KeyIndex() = default;
KeyIndex::KeyIndex(KeyIndex&&) noexcept = default;
KeyIndex& KeyIndex::operator=(KeyIndex&&) noexcept = default;

uint64_t KeyIndex::Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

void KeyIndex::Reserve(size_t n) {
  if (successor_) TakeSuccessor();
  size_t capacity = slots_.empty() ? 16 : slots_.size();
  while (capacity < 2 * n) capacity *= 2;
  if (capacity != slots_.size()) Rehash(capacity);
}

void KeyIndex::Prefetch(uint64_t h) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
}

void KeyIndex::Insert(uint64_t h, size_t position) {
  if (successor_) {
    // The recent keys stay few: past an eighth of the table, this thread waits.
    if (successor_->ready.load(std::memory_order_acquire) ||
        8 * recent_->size() >= slots_.size()) {
      TakeSuccessor();
    } else {
      recent_->Insert(h, position);
      ++count_;
      return;
    }
  }
  if (2 * (count_ + 1) > slots_.size()) {
    if (grows_ahead_ && slots_.size() >= kSuccessorFrom && StartSuccessor()) {
      recent_->Insert(h, position);
      ++count_;
      return;
    }
    Reserve(count_ + 1);
  }
  size_t i = h & mask_;
  while (slots_[i].position != kNone) i = (i + 1) & mask_;
  slots_[i] = Slot{h, position};
  ++count_;
}

bool KeyIndex::StartSuccessor() {
  if (!FastPathOn(FastPath::kIndexGrowAhead)) return false;
  auto successor = std::make_unique<Successor>();
  Successor* const to = successor.get();
  // The table is not changed while the thread reads it: keys go to the recent ones.
  const Slot* const from = slots_.data();
  const size_t size = slots_.size();
  if (!to->thread.Start([to, from, size] {
        Table table(2 * size);
        const size_t mask = table.size() - 1;
        for (size_t k = 0; k < size; ++k) {
          const Slot& s = from[k];
          if (s.position == kNone) continue;
          size_t i = s.hash & mask;
          while (table[i].position != kNone) i = (i + 1) & mask;
          table[i] = s;
        }
        to->table = std::move(table);
        to->ready.store(true, std::memory_order_release);
      })) {
    return false;
  }
  successor_ = std::move(successor);
  recent_ = std::make_unique<KeyIndex>();
  recent_->grows_ahead_ = false;
  NoteFastPath(FastPath::kIndexGrowAhead);
  return true;
}

void KeyIndex::TakeSuccessor() {
  successor_->thread.Join();
  slots_ = std::move(successor_->table);
  mask_ = slots_.size() - 1;
  successor_.reset();
  const std::unique_ptr<KeyIndex> recent = std::move(recent_);
  for (const Slot& s : recent->slots_) {
    if (s.position == kNone) continue;
    size_t i = s.hash & mask_;
    while (slots_[i].position != kNone) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

void KeyIndex::Rehash(size_t capacity) {
  std::vector<Slot, TableAllocator<Slot>> old(capacity);
  old.swap(slots_);
  mask_ = capacity - 1;
  for (const Slot& s : old) {
    if (s.position == kNone) continue;
    size_t i = s.hash & mask_;
    while (slots_[i].position != kNone) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace vendrel
