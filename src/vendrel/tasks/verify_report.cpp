/*
 * Turns findings into the report's lines, running counts and exit status. Each finding reaches a
 * slot, by its resource or else by its key, that records the last part holding that key. Hold
 * fills these slots, and Add compares against them to turn an overtaken file into SHADOWED, so the
 * whole Hold pass must come before the first Add. Add also collects the walk's failures, which
 * Finish consults with the slots to tell MISSING resources from UNREADABLE ones.
 */
#include "vendrel/tasks/verify_report.h"

#include <utility>

#include "vendrel/formats/matchkey.h"

namespace vendrel {
namespace {

// Orders instants only, nanoseconds breaking a tie in seconds; equal instants are not before each
// other.
bool Before(const Timestamp& a, const Timestamp& b) {
  return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds : a.nanos < b.nanos;
}

}  // namespace

std::string ShortReason(std::string_view path, std::string_view failure) {
  std::string middle(1, ' ');
  middle.append(path).append(": ");
  // For path "a/b" and "open a/b: Permission denied", the middle " a/b: " is found at 4, which
  // gives "open: Permission denied".
  const size_t at = failure.find(middle);
  // The match must begin at the text's first space, so that exactly one word stands before the
  // path.
  if (at == 0 || at == std::string_view::npos || failure.find(' ') != at) {
    return std::string(failure);
  }
  return std::string(failure.substr(0, at)) + ": " +
         std::string(failure.substr(at + middle.size()));
}

namespace {

void Line(std::string* out, std::string_view word, std::string_view path,
          std::string_view detail = {}, bool with_detail = false) {
  out->append(word).append(" ").append(path);
  if (with_detail) out->append(": ").append(detail);
  out->push_back('\n');
}

}  // namespace

CheckedDefinition::CheckedDefinition(List<CheckedResource> resources, size_t threads)
    : resources_(resources ? std::move(*resources) : std::vector<CheckedResource>()) {
  // The index holds positions, not keys: KeyOf rebuilds a key from resources_, which must
  // therefore be filled first and stay unchanged.
  IndexMatchKeys(
      resources_.size(), [this](size_t i) { return KeyOf(i); }, threads, &index_, &first_);
}

std::string CheckedDefinition::KeyOf(size_t i) const {
  return MatchKey(resources_[i].DocumentName, resources_[i].Url);
}

size_t CheckedDefinition::Find(const std::string& key, uint64_t hash) const {
  // Equal hashes do not prove equal keys, so each candidate's key is rebuilt and compared.
  const size_t found = index_.Find(hash, [&](size_t p) { return KeyOf(p) == key; });
  return found == KeyIndex::kNone ? kNone : found;
}

ReportBuilder::ReportBuilder(const CheckedDefinition& definition, NameKey key,
                             std::string clean_root)
    : definition_(definition),
      key_(key),
      clean_root_(std::move(clean_root)),
      last_part_(definition.size(), kNoPart) {}

// The reference points into a vector that a later call may grow, so use it before calling again.
uint32_t& ReportBuilder::LastPartOf(const Finding& f) {
  if (f.resource != CheckedDefinition::kNone) return last_part_[f.resource];
  const uint64_t hash = KeyIndex::Hash(f.key);
  size_t k = new_index_.Find(hash, [&](size_t p) { return new_keys_[p] == f.key; });
  if (k == KeyIndex::kNone) {
    k = new_keys_.size();
    new_index_.Insert(hash, k);
    new_keys_.emplace_back(f.key);
    new_last_part_.push_back(kNoPart);
  }
  return new_last_part_[k];
}

void ReportBuilder::Hold(size_t part, const Finding& f) {
  if (!f.holds) return;
  uint32_t& last = LastPartOf(f);
  // Taking the highest index lets parts come in any order: 2 then 0 leaves 2. Unreadable holders
  // count too, so they also shadow earlier parts.
  if (last == kNoPart || last < part) last = static_cast<uint32_t>(part);
}

void ReportBuilder::Add(size_t part, const Finding& f, std::string* out) {
  FindingKind kind = f.kind;
  // A later part's file of the key takes it: this one is shadowed, as a later file of its
  // own part would have left it. A file that cannot be read stays unreadable.
  if (f.holds && kind != FindingKind::kUnreadable && LastPartOf(f) > part) {
    kind = FindingKind::kShadowed;
  }
  if (kind == FindingKind::kFailure) {
    if (after_failure_ && last_failure_ == f.path) return;  // the same, from the next part
    after_failure_ = true;
    last_failure_.assign(f.path);
    ++unreadable_;
    Line(out, "UNREADABLE", f.path, ShortReason(f.path, f.detail), true);
    unlisted_.Add(clean_root_, std::string(f.path), std::string(f.detail));
    return;
  }
  // Any other finding, even a match that prints nothing, ends the run, so only directly adjacent
  // failures of one path merge.
  after_failure_ = false;
  switch (kind) {
    case FindingKind::kMatch:
      ++match_;
      break;
    case FindingKind::kChanged:
      ++changed_;
      Line(out, "CHANGED", f.path, f.detail, true);
      break;
    case FindingKind::kNew:
      ++fresh_;
      Line(out, "NEW", f.path);
      break;
    case FindingKind::kUnreadable:
      ++unreadable_;
      Line(out, "UNREADABLE", f.path, f.detail, true);
      break;
    case FindingKind::kShadowed:
      ++shadowed_;
      Line(out, "SHADOWED", f.path);
      break;
    case FindingKind::kFailure:
      break;
  }
}

int ReportBuilder::Finish(const Timestamp& now, std::string* out) const {
  std::string& text = *out;
  // A local copy, since Finish is const; resources found below a failure are added to the files
  // and failures already counted.
  int64_t unreadable = unreadable_, missing = 0;
  const size_t count = definition_.size();
  int64_t maybe_below = 0;  // under `name`: missing resources that may lie below a failure
  for (size_t i = 0; i < count; ++i) {
    const bool first = definition_.first(i);
    // A held key counts as found even if its file changed or was unreadable. A resource repeating
    // an earlier key is always reported missing.
    if (first && last_part_[i] != kNoPart) continue;
    const CheckedResource& r = definition_[i];
    const bool could_match =
        first && !unlisted_.empty() && FileCanHave(r.DocumentName, r.Url, key_);
    const std::string* below =
        could_match && key_ == NameKey::kPath ? unlisted_.Over(r.DocumentName) : nullptr;
    if (below != nullptr) {
      ++unreadable;
      Line(&text, "UNREADABLE", r.DocumentName, *below, true);
      continue;
    }
    ++missing;
    // These stay counted as missing too; a bare name cannot tell which directory the file would be
    // in.
    if (could_match && key_ == NameKey::kName) ++maybe_below;
    Line(&text, "MISSING", r.DocumentName);
  }
  for (size_t i = 0; i < count; ++i) {
    const CheckedResource& r = definition_[i];
    // A zero expiry means none, and one exactly equal to `now` has not passed yet.
    if (r.Expires == kZeroTimestamp || !Before(r.Expires, now)) continue;
    char stamp[kMaxTimestampText];
    std::string err;
    const size_t n = FormatTimestamp(r.Expires, stamp, &err);
    Line(&text, "EXPIRED", r.DocumentName, n > 0 ? std::string(stamp, n) : err, true);
  }
  text += "Verified " + std::to_string(count) + " resources: " + std::to_string(match_) +
          " match, " + std::to_string(changed_) + " changed, " + std::to_string(missing) +
          " missing; " + std::to_string(fresh_) + " new, " + std::to_string(unreadable) +
          " unreadable, " + std::to_string(shadowed_) + " shadowed\n";
  if (maybe_below > 0) {
    text += std::to_string(maybe_below) +
            (maybe_below == 1 ? " missing resource may" : " missing resources may") +
            " lie below directories that could not be listed\n";
  }
  // Shadowed files and expired resources do not affect the status.
  return changed_ + missing + fresh_ + unreadable > 0 ? 1 : 0;
}

}  // namespace vendrel
