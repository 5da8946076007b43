// VERIFY's report made from findings: the lines, the summary and the exit status, built from
// the findings of one walk or of the parts of one (each part a stretch of the walk order,
// plan.h), so that VERIFY over the whole tree and VERIFY in parts share this one builder.
// A part's findings are those of its own walk (verify.h: Verifier): shadowing within the part
// settled, each key's last file marked as its holder. The builder settles what crosses parts
// (a holder shadowed by a file of a later part, the resources no part matched, the expiries,
// a directory that parts on both sides of a boundary failed to list) in two passes over the
// findings. It holds the checked definition, one mark per resource, the keys no resource has
// and the walk's failures; the findings pass through. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/formats/keyindex.h"
#include "vendrel/formats/naming.h"
#include "vendrel/base/timestamp.h"
#include "vendrel/tasks/unlisted.h"
#include "vendrel/formats/vendrel.h"

namespace vendrel {

// A definition's checked resources (vendrel.h: CheckedResource) and the index of their match
// keys. Not changed after construction: Find may run on any thread.
class CheckedDefinition {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // `resources` absent for none; `threads` index the keys (1: none started).
  CheckedDefinition(List<CheckedResource> resources, size_t threads);
  CheckedDefinition(const CheckedDefinition&) = delete;
  CheckedDefinition& operator=(const CheckedDefinition&) = delete;

  size_t size() const { return resources_.size(); }
  const CheckedResource& operator[](size_t i) const { return resources_[i]; }
  // Whether resource `i` is the first of its key (a later one no file can match).
  bool first(size_t i) const { return first_[i] != 0; }
  // The first resource whose match key is `key`, hashed `hash` (KeyIndex::Hash); kNone.
  size_t Find(const std::string& key, uint64_t hash) const;

 private:
  std::string KeyOf(size_t i) const;

  std::vector<CheckedResource> resources_;
  KeyIndex index_;
  std::vector<char> first_;
};

enum class FindingKind : uint8_t {
  kMatch,       // the file matches its resource
  kChanged,     // `detail`: what differs
  kNew,         // no resource has the file's key
  kUnreadable,  // `detail`: the reason ("open: Permission denied")
  kShadowed,    // a later file of the same walk took its key
  kFailure,     // of the walk: `detail` the failure as the walk gave it ("open PATH: reason")
};

// One finding, as a view: the texts stay with whoever holds them.
struct Finding {
  FindingKind kind = FindingKind::kMatch;
  std::string_view path;
  std::string_view detail;
  // The last file of its walk (or part) with its key: a file of a later part that has the
  // key shadows it (unless it is unreadable). Its key is `resource` (the first resource with
  // it) or, for kNone, `key`.
  bool holds = false;
  size_t resource = CheckedDefinition::kNone;
  std::string_view key;
};

// "OP PATH: reason" as "OP: reason", since a finding's line names the path already; any
// other text as it stands.
std::string ShortReason(std::string_view path, std::string_view failure);

class ReportBuilder {
 public:
  // For the walk of the tree whose root is `clean_root` (CleanPath of the source) under `key`.
  // `definition` must outlive the builder.
  ReportBuilder(const CheckedDefinition& definition, NameKey key, std::string clean_root);
  ReportBuilder(const ReportBuilder&) = delete;
  ReportBuilder& operator=(const ReportBuilder&) = delete;

  // The first pass: every finding that holds a key, of every part (`part` its index, parts in
  // any order).
  void Hold(size_t part, const Finding& f);
  // The second pass: every finding of the parts in part order, each part's in its own order.
  // Appends the finding's line, if it has one, to `*out`.
  void Add(size_t part, const Finding& f, std::string* out);
  // Last: appends the resources no file matched (MISSING, or UNREADABLE below a failure),
  // then the EXPIRED ones (expiry before `now`), each in definition order; the summary; and
  // under `name`, after a failure, the line of the missing resources that may lie below
  // directories that could not be listed. Returns the exit status: 1 when anything changed,
  // went missing, is new or unreadable, else 0.
  int Finish(const Timestamp& now, std::string* out) const;

 private:
  static constexpr uint32_t kNoPart = UINT32_MAX;
  // The slot of the last part that holds the key of `f` (inserting a key no resource has).
  uint32_t& LastPartOf(const Finding& f);

  const CheckedDefinition& definition_;
  NameKey key_;
  std::string clean_root_;
  // For each resource, the last part that holds its key (kNoPart for none).
  std::vector<uint32_t> last_part_;
  // Each key no resource has that a part holds, and the last part that holds it.
  KeyIndex new_index_;
  std::vector<std::string> new_keys_;
  std::vector<uint32_t> new_last_part_;
  UnlistedEntries unlisted_;
  // The path of the failure added last, when the last finding added was one: the parts on
  // both sides of a boundary inside a directory that cannot be listed both report it.
  bool after_failure_ = false;
  std::string last_failure_;
  int64_t match_ = 0, changed_ = 0, fresh_ = 0, unreadable_ = 0, shadowed_ = 0;
};

}  // namespace vendrel
