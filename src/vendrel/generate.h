// Generation, the work of the task GEN: a new definition or the one stored in the output,
// the walk of the source tree describing every entry that is not a directory, and one save.
// Also the definition's generation members declared in vendrel.h (LoadConfig, AddResource,
// PlaceResource) and the placer that keeps a run of placements cheap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vendrel/blocklist.h"
#include "vendrel/compact.h"
#include "vendrel/json.h"
#include "vendrel/keyindex.h"
#include "vendrel/resource.h"
#include "vendrel/timestamp.h"
#include "vendrel/vendrel.h"

namespace vendrel {

// Builds or updates the definition at `TargetPath` for the tree at `SourcePath`. Returns
// whether the definition was saved; the reasons for a failed save have been reported then.
// Before the walk reads a file, the run holds the output's run lock (runlock.h) and has made
// its temporary file, so a save that cannot be made fails at once; an existing output that
// is not a regular file ends the process without being opened. Walk and load failures end
// the process with their reports. `Recursive` is not consulted:
// the whole tree is always walked. Files are read on a pool of workers (WorkerCount), but
// the definition, every report and the exit status are those of a run on one thread: the
// first failure in walk order is the one reported. A progress line is drawn during the
// walk when stderr is a terminal.
bool ProcessDirectory(const std::string& ConfigPath, const std::string& SourcePath,
                      bool Recursive, const std::string& TargetPath);

// The key under which a resource is matched: its DocumentName and Url in the form in which
// they are written (ToValidUtf8), so that a name read back from a definition matches the
// name of the file it came from. Equal keys mean equal written pairs.
std::string MatchKey(std::string_view DocumentName, std::string_view Url);

// Indexes entries 0 to n - 1 of a list by their match keys, `key(i)` giving entry i's: each
// key in `*index` to its first entry. The keys are made in chunks on threads (ThreadCount),
// so `key` must be safe to call from several threads at once, and indexed in list order.
// With `first`, its element i (of n) says whether entry i is the first of its key.
void IndexMatchKeys(size_t n, const std::function<std::string(size_t)>& key,
                    std::unordered_map<std::string, size_t>* index,
                    std::vector<char>* first = nullptr);

// Places resources into one definition by the rule of Vendrel::PlaceResource, each in
// amortised constant time: the placer indexes the match keys of `Resources` as the list
// stands when it is made, and every Place keeps the index current. So while a placer is in
// use, the definition's `Resources` changes through it alone (generation holds one for the
// length of the walk, where nothing else touches the list); whatever was done to the list
// before, a load or a direct edit, is seen by the next placer made. The definition must
// outlive the placer.
// Resources may also be placed packed (compact.h). From the first of them on, the list is
// the placer's, read through it as a ResourceSource (the definition's `Resources` says only
// that there is a list, and holds the resources placed in full, not in order).
class ResourcePlacer : public ResourceSource {
 public:
  explicit ResourcePlacer(Vendrel& v);
  // A placer whose list is `loaded` (its entries and forms taken over, packed resources
  // staying packed) in place of the definition's `Resources`, which must be absent.
  ResourcePlacer(Vendrel& v, PackedList loaded);
  ResourcePlacer(const ResourcePlacer&) = delete;
  ResourcePlacer& operator=(const ResourcePlacer&) = delete;

  void Place(Resource resource);
  // The same with `key` == Key(*resource), worked out beforehand (on any thread); `*resource`
  // is left holding the resource it replaced, if any (so that another thread may free it).
  void Place(Resource* resource, std::string key);
  // The same for a packed resource (its form must outlive the placer), `key` being the key
  // of the resource unpacked; a resource held in full that it replaces is moved to
  // `*replaced`.
  void Place(CompactResource* resource, std::string key, Resource* replaced);
  // The same with `hash` == KeyIndex::Hash(key) in place of the key, which is then made only
  // where the hash meets an entry's and the names do not settle it.
  void Place(CompactResource* resource, uint64_t hash, Resource* replaced);
  // Prepares for placing a resource whose key has `hash` shortly (KeyIndex::Prefetch).
  void Prefetch(uint64_t hash) const { index_.Prefetch(hash); }

  // The list as placed, packed resources unpacked into `scratch`.
  size_t size() const override;
  const Resource& At(size_t i, Resource* scratch) const override;

  // The key under which a resource is matched.
  static std::string Key(const Resource& resource);

 private:
  // Indexes the keys of the list as it stands.
  void IndexList();
  // The match key of the entry at position `i` of the list.
  std::string KeyAt(size_t i) const;
  // Whether `key` is the match key of the entry at position `i`; for a packed entry with a
  // name in ASCII without building that key.
  bool KeyIs(size_t i, std::string_view key) const;
  // Whether the packed `c` has the match key of the entry at position `i`.
  bool KeyIsOf(size_t i, const CompactResource& c) const;
  // The position of the entry that `key` (of hash `h`) indexes, or KeyIndex::kNone.
  size_t Lookup(uint64_t h, std::string_view key) const;
  // Makes room for one more entry in `items`.
  template <class T>
  void Grow(std::vector<T>* items);

  static constexpr uint64_t kPacked = uint64_t{1} << 63;

  Vendrel& v_;
  KeyIndex index_;  // match key -> position of its first entry
  std::vector<std::unique_ptr<CompactForm>> forms_;  // of the packed resources loaded
  // Once a packed resource is placed, the list in order: each entry the position of a
  // resource in the definition's `Resources`, or, with kPacked set, in `packed_`.
  bool ordered_ = false;
  std::vector<uint64_t> order_;
  BlockList<CompactResource> packed_;
};

// The number that `text` holds, when the whole text is one: decimal with an optional sign,
// fraction and exponent, or Inf, Infinity (optional sign) or NaN in any letter case.
// Hexadecimal notation, blanks and every other text give 0; a number beyond the range of a
// double gives an infinity of its sign.
double parseNumber(std::string_view text);

// The batch number after one step: `batch` snapped to the grid of multiples of `increment`
// and advanced by one step.
double advanceBatch(double batch, double increment);

// The clock of one run's resources: the current time and the dates of each resource, with
// the local zone's answers kept for the inputs seen last (the second of `now`, recent
// modification times), since a look-up of the zone costs more than the rest of a small file's
// resource. A kept answer is only reused for exactly the same input, so every date equals
// what Now, LocalTime and ExpireDateAt give.
class ResourceClock {
 public:
  // `rule` is the configuration's expiry rule for every resource of the run.
  explicit ResourceClock(std::string rule);

  // As Now().
  Timestamp Now();
  // The modification time of `facts` in the local zone, and the expiry rule evaluated at
  // `now` (left to BuildResource when the rule is invalid, so that it stops the run).
  ResourceDates Dates(const Timestamp& now, const FileFacts& facts);

 private:
  static constexpr size_t kModifiedSlots = 64;
  struct ModifiedSlot {
    bool known = false;
    int64_t seconds = 0;
    int32_t offset = 0;
  };

  std::string rule_;
  bool now_known_ = false;
  int64_t now_seconds_ = 0;
  int32_t now_offset_ = 0;
  ModifiedSlot modified_[kModifiedSlots];
  bool expiry_known_ = false;
  Timestamp expiry_now_;   // the `now` the kept expiry was evaluated at
  Timestamp expiry_;
  bool expiry_keeps_nanos_ = false;  // the expiry has the nanoseconds of `now`, else zero
};

}  // namespace vendrel
