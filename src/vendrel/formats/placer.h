// Placing resources into one definition: the first resource with the same match key
// (matchkey.h) is replaced in place, any other is appended. A ResourcePlacer does each
// placement in amortised constant time: it indexes the match keys of `Resources` as the list
// stands when it is made, and every Place keeps the index current. So while a placer is in
// use, the definition's `Resources` changes through it alone (generation holds one for the
// length of the walk, where nothing else touches the list); whatever was done to the list
// before, a load or a direct edit, is seen by the next placer made. The definition must
// outlive the placer; one thread uses it.
// Resources may also be placed packed (compact.h). From the first of them on, and from the
// start in a placer made over a loaded list, the list is the placer's, read through it as a
// ResourceSource (the definition's `Resources` says only that there is a list, and holds some
// of the resources placed in full, not in order).
// Each placement says where it went and whether it replaced a resource placed earlier through
// the same placer (the same run), rather than one the list held when the placer was made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/formats/blocklist.h"
#include "vendrel/formats/compact.h"
#include "vendrel/formats/json.h"
#include "vendrel/formats/keyindex.h"
#include "vendrel/formats/vendrel.h"

namespace vendrel {

// Where a resource was placed: its position in the list, and whether it replaced a resource
// that an earlier placement of the same placer had put there.
struct Placement {
  size_t position = 0;
  bool replaced_placed = false;
  std::string replaced_name;  // with replaced_placed: the DocumentName it replaced
};

class ResourcePlacer : public ResourceSource {
 public:
  static constexpr size_t kNone = KeyIndex::kNone;

  // `threads`: the threads that index the list as it stands (1: none started).
  explicit ResourcePlacer(Vendrel& v, size_t threads = 1);
  // A placer whose list is `loaded` (its entries and forms taken over, packed resources
  // staying packed) in place of the definition's `Resources`, which must be absent.
  ResourcePlacer(Vendrel& v, PackedList loaded, size_t threads = 1);
  ResourcePlacer(const ResourcePlacer&) = delete;
  ResourcePlacer& operator=(const ResourcePlacer&) = delete;

  Placement Place(Resource resource);
  // The same with `key` == MatchKey(*resource), worked out beforehand (on any thread);
  // `*resource` is left holding the resource it replaced, if any (so that another thread may
  // free it).
  Placement Place(Resource* resource, std::string key);
  // The same for a packed resource (its form must outlive the placer), `hash` being
  // KeyIndex::Hash of the key of the resource unpacked; the key itself is made only where
  // the hash meets an entry's and the names do not settle it. A resource held in full that
  // it replaces is moved to `*replaced`; a packed one is left in `*resource`.
  Placement Place(CompactResource* resource, uint64_t hash, Resource* replaced);
  // Prepares for placing a resource whose key has `hash` shortly (KeyIndex::Prefetch).
  void Prefetch(uint64_t hash) const { index_.Prefetch(hash); }

  // The position of the first entry with match key `key`, or kNone.
  size_t Find(const std::string& key) const;
  // Whether the entry at `position` was put there by a placement of this placer.
  bool Placed(size_t position) const { return position < placed_.size() && placed_[position]; }
  // How many entries, from those the list held when the placer was made and no placement has
  // replaced, have a DocumentName and Url for which `test` holds (a packed entry's Url being
  // FileUrl of its name).
  size_t CountUnplaced(
      const std::function<bool(std::string_view name, std::string_view url)>& test) const;

  // The entry at `position` as it is held: packed (PackedAt, else null), or in full
  // (FullAt, only where PackedAt is null). For copying entries without unpacking them.
  const CompactResource* PackedAt(size_t position) const;
  const Resource& FullAt(size_t position) const;

  // The list as placed, packed resources unpacked into `scratch`.
  size_t size() const override;
  const Resource& At(size_t i, Resource* scratch) const override;

 private:
  // Indexes the keys of the list as it stands.
  void IndexList(size_t threads);
  // The match key of the entry at position `i` of the list.
  std::string KeyAt(size_t i) const;
  // Whether `key` is the match key of the entry at position `i`; for a packed entry with a
  // name in ASCII without building that key.
  bool KeyIs(size_t i, std::string_view key) const;
  // Whether the packed `c` has the match key of the entry at position `i`.
  bool KeyIsOf(size_t i, const CompactResource& c) const;
  // The placement at `position` (kNone for an append, settled later) as it stands before the
  // entry there is replaced (`replacing`).
  Placement Before(size_t position, bool replacing) const;
  // Marks the placement's position as placed.
  Placement Note(Placement placement);
  // The DocumentName of the entry at position `i`.
  std::string NameAt(size_t i) const;
  // Makes room for one more entry in `items`.
  template <class T>
  void Grow(std::vector<T>* items);

  static constexpr uint64_t kPacked = uint64_t{1} << 63;

  Vendrel& v_;
  KeyIndex index_;  // match key -> position of its first entry
  std::vector<std::unique_ptr<CompactForm>> forms_;  // of the packed resources loaded
  // The list a placer made over a loaded one starts with the entries loaded, where the
  // reading left them; the positions after them are those below.
  std::vector<PackedEntry> loaded_;
  // Once a packed resource is placed, the rest of the list in order: each entry the
  // position of a resource in the definition's `Resources`, or, with kPacked set, in
  // `packed_`. Before, the definition's `Resources` is the rest of the list.
  bool ordered_ = false;
  std::vector<uint64_t> order_;
  BlockList<CompactResource> packed_;
  // By position: whether a placement of this placer put the entry there.
  std::vector<bool> placed_;
};

// Places one resource into `v` by the rule above, looking at the whole list as it stands; a
// run of placements goes through a ResourcePlacer.
void PlaceResource(Vendrel& v, Resource resource);

}  // namespace vendrel
