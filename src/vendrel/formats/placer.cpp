#include "vendrel/formats/placer.h"

#include <memory>
#include <utility>

#include "vendrel/formats/vendrel.h"

#include "vendrel/formats/matchkey.h"

namespace vendrel {
namespace {

// The resource list grows eight-fold up to this capacity, two-fold beyond.
constexpr size_t kEightFoldUpTo = 64 * 1024;

}  // namespace

void PlaceResource(Vendrel& v, Resource resource) { ResourcePlacer(v).Place(std::move(resource)); }

ResourcePlacer::ResourcePlacer(Vendrel& v, size_t threads) : v_(v) { IndexList(threads); }

ResourcePlacer::ResourcePlacer(Vendrel& v, PackedList loaded, size_t threads)
    : v_(v), forms_(std::move(loaded.forms)) {
  if (loaded.entries) {
    // The entries stay where the reading put them: moved one by one into the placer's own
    // lists, a million of them took half a second on this thread.
    loaded_ = std::move(*loaded.entries);
    v_.Resources.emplace();
  }
  IndexList(threads);
}

void ResourcePlacer::IndexList(size_t threads) {
  // Only the first resource of each key is ever replaced, so later duplicates (a definition
  // edited by hand) are not indexed.
  IndexMatchKeys(size(), [this](size_t i) { return KeyAt(i); }, threads, &index_);
}

std::string ResourcePlacer::KeyAt(size_t i) const {
  if (i < loaded_.size()) {
    const PackedEntry& e = loaded_[i];
    return e.full ? MatchKey(*e.full) : MatchKey(e.packed.name, FileUrl(e.packed.name));
  }
  i -= loaded_.size();
  const uint64_t at = ordered_ ? order_[i] : i;
  if ((at & kPacked) == 0) return MatchKey((*v_.Resources)[at]);
  const CompactResource& c = packed_[at & ~kPacked];
  return MatchKey(c.name, FileUrl(c.name));
}

bool ResourcePlacer::KeyIsOf(size_t i, const CompactResource& c) const {
  // Two packed resources with names in ASCII (their own written form) have one key exactly
  // when they have one name.
  if (const CompactResource* packed = PackedAt(i); packed != nullptr && IsAscii(c.name)) {
    const std::string& name = packed->name;
    if (IsAscii(name)) return name == c.name;
  }
  return KeyIs(i, MatchKey(c.name, FileUrl(c.name)));
}

bool ResourcePlacer::KeyIs(size_t i, std::string_view key) const {
  const CompactResource* packed = PackedAt(i);
  if (packed == nullptr) return MatchKey(FullAt(i)) == key;
  const std::string& name = packed->name;
  if (!IsAscii(name)) return KeyAt(i) == key;
  return IsFileKeyOfAscii(key, name);
}

Placement ResourcePlacer::Place(Resource resource) {
  std::string key = MatchKey(resource);
  return Place(&resource, std::move(key));
}

Placement ResourcePlacer::Before(size_t position, bool replacing) const {
  Placement placement;
  placement.position = position;
  placement.replaced_placed = replacing && Placed(position);
  if (placement.replaced_placed) placement.replaced_name = NameAt(position);
  return placement;
}

Placement ResourcePlacer::Note(Placement placement) {
  const size_t position = placement.position;
  // Positions come in order of their first placement, so this grows by one at a time,
  // amortised as any vector's growth.
  if (position >= placed_.size()) placed_.resize(position + 1, false);
  placed_[position] = true;
  return placement;
}

std::string ResourcePlacer::NameAt(size_t i) const {
  const CompactResource* packed = PackedAt(i);
  return packed != nullptr ? packed->name : FullAt(i).DocumentName;
}

size_t ResourcePlacer::Find(const std::string& key) const {
  return index_.Find(KeyIndex::Hash(key), [&](size_t p) { return KeyIs(p, key); });
}

size_t ResourcePlacer::CountUnplaced(
    const std::function<bool(std::string_view name, std::string_view url)>& test) const {
  size_t count = 0;
  std::string url;
  const size_t n = size();
  for (size_t i = 0; i < n; ++i) {
    if (Placed(i)) continue;
    if (const CompactResource* packed = PackedAt(i)) {
      url.assign(kFileScheme).append(packed->name);
      count += test(packed->name, url) ? 1 : 0;
    } else {
      const Resource& r = FullAt(i);
      count += test(r.DocumentName, r.Url) ? 1 : 0;
    }
  }
  return count;
}

template <class T>
void ResourcePlacer::Grow(std::vector<T>* items) {
  if (items->size() < items->capacity()) return;
  // The list grows eight-fold while it is small rather than two-fold: a resource is costly
  // to move, while list capacity that is never used is never touched, so it costs no
  // memory. Beyond that, two-fold, so that no single request for address space is out of
  // proportion.
  const size_t capacity = items->capacity();
  items->reserve(capacity < 64 ? 64 : capacity * (capacity < kEightFoldUpTo ? 8 : 2));
}

Placement ResourcePlacer::Place(Resource* resource, std::string key) {
  if (!v_.Resources) v_.Resources.emplace();
  std::vector<Resource>& list = *v_.Resources;
  const uint64_t h = KeyIndex::Hash(key);
  const size_t found = index_.Find(h, [&](size_t p) { return KeyIs(p, key); });
  Placement placement = Before(found, found != KeyIndex::kNone);
  if (found != KeyIndex::kNone && found < loaded_.size()) {
    PackedEntry& e = loaded_[found];
    if (e.full) {
      std::swap(*e.full, *resource);
    } else {
      e.full = std::make_unique<Resource>(std::move(*resource));  // the packed one unused
    }
    return Note(std::move(placement));
  }
  if (found != KeyIndex::kNone) {
    const size_t q = found - loaded_.size();
    if (!ordered_) {
      std::swap(list[q], *resource);
      return Note(std::move(placement));
    }
    uint64_t& at = order_[q];
    if ((at & kPacked) == 0) {
      std::swap(list[at], *resource);
      return Note(std::move(placement));
    }
    at = list.size();  // the packed one it replaces stays unused
  } else {
    placement.position = loaded_.size() + (ordered_ ? order_.size() : list.size());
    index_.Insert(h, placement.position);
    if (ordered_) {
      Grow(&order_);
      order_.push_back(list.size());
    }
  }
  Grow(&list);
  list.push_back(std::move(*resource));
  return Note(std::move(placement));
}

Placement ResourcePlacer::Place(CompactResource* resource, uint64_t hash, Resource* replaced) {
  if (!v_.Resources) v_.Resources.emplace();
  std::vector<Resource>& list = *v_.Resources;
  if (!ordered_) {
    ordered_ = true;
    order_.reserve(list.capacity());
    for (size_t i = 0; i < list.size(); ++i) order_.push_back(i);
  }
  const size_t found = index_.Find(hash, [&](size_t p) { return KeyIsOf(p, *resource); });
  Placement placement = Before(found, found != KeyIndex::kNone);
  if (found != KeyIndex::kNone && found < loaded_.size()) {
    PackedEntry& e = loaded_[found];
    if (e.full) {
      *replaced = std::move(*e.full);
      e.full.reset();
    }
    e.packed = std::move(*resource);
    return Note(std::move(placement));
  }
  if (found != KeyIndex::kNone) {
    uint64_t& at = order_[found - loaded_.size()];
    if ((at & kPacked) != 0) {
      packed_[at & ~kPacked] = std::move(*resource);
      return Note(std::move(placement));
    }
    // The one held in full leaves an empty resource behind, unused.
    *replaced = std::move(list[at]);
    list[at] = Resource();
    at = kPacked | packed_.size();
  } else {
    placement.position = loaded_.size() + order_.size();
    index_.Insert(hash, placement.position);
    Grow(&order_);
    order_.push_back(kPacked | packed_.size());
  }
  packed_.push_back(std::move(*resource));
  return Note(std::move(placement));
}

size_t ResourcePlacer::size() const {
  if (ordered_) return loaded_.size() + order_.size();
  return loaded_.size() + (v_.Resources ? v_.Resources->size() : 0);
}

const Resource& ResourcePlacer::At(size_t i, Resource* scratch) const {
  const CompactResource* c = PackedAt(i);
  if (c == nullptr) return FullAt(i);
  c->form->Unpack(*c, scratch);
  return *scratch;
}

const CompactResource* ResourcePlacer::PackedAt(size_t i) const {
  if (i < loaded_.size()) return loaded_[i].full ? nullptr : &loaded_[i].packed;
  i -= loaded_.size();
  if (!ordered_) return nullptr;
  const uint64_t at = order_[i];
  return (at & kPacked) == 0 ? nullptr : &packed_[at & ~kPacked];
}

const Resource& ResourcePlacer::FullAt(size_t i) const {
  if (i < loaded_.size()) return *loaded_[i].full;
  i -= loaded_.size();
  return (*v_.Resources)[ordered_ ? order_[i] : i];
}

}  // namespace vendrel
