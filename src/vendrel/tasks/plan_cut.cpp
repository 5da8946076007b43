#include "vendrel/tasks/plan_cut.h"

#include <algorithm>
#include <utility>

namespace vendrel {
namespace {

// Candidates kept per part, and at least.
constexpr size_t kPerPart = 64;
constexpr size_t kFewest = 4096;

// The ranges over `units` (the work between neighbouring candidates, and whether it is one
// file of more than a fair share) with at most `limit` of work each, taken as far as each can
// go, a large file alone: `reach[j]` is where the range that starts at candidate j ends.
void Reach(const std::vector<int64_t>& at, const std::vector<char>& alone, int64_t limit,
           std::vector<size_t>* reach) {
  const size_t m = at.size() - 1;
  reach->assign(m + 1, m);
  size_t r = 0;
  for (size_t j = 0; j < m; ++j) {
    if (alone[j]) {
      (*reach)[j] = j + 1;
      continue;
    }
    r = std::max(r, j + 1);
    if (at[r] - at[j] > limit) r = j + 1;  // a unit larger than the limit still goes alone
    while (r < m && !alone[r] && at[r + 1] - at[j] <= limit) ++r;
    (*reach)[j] = r;
  }
}

// The ranges needed from each candidate to the end with those reaches.
void Need(const std::vector<size_t>& reach, std::vector<size_t>* need) {
  const size_t m = reach.size() - 1;
  need->assign(m + 1, 0);
  for (size_t j = m; j-- > 0;) (*need)[j] = 1 + (*need)[reach[j]];
}

}  // namespace

PlanCutter::PlanCutter(size_t parts)
    : parts_(std::max<size_t>(parts, 1)), limit_(std::max(kFewest, kPerPart * parts_)) {}

bool PlanCutter::Keeps(const Candidate& c, const Candidate* last, int64_t grain) const {
  if (last == nullptr) return true;
  return c.own >= grain || c.before >= grain || c.work / grain > last->work / grain;
}

void PlanCutter::Add(std::string_view rel, int64_t bytes) {
  bytes = std::max<int64_t>(bytes, 0);
  Candidate c;
  c.files = files_;
  c.bytes = bytes_;
  c.work = work_;
  c.own = bytes + kFileWork;
  c.before = last_own_;
  if (Keeps(c, candidates_.empty() ? nullptr : &candidates_.back(), grain_)) {
    c.first.assign(rel);
    candidates_.push_back(std::move(c));
    if (candidates_.size() > limit_) Thin();
  }
  ++files_;
  bytes_ += bytes;
  work_ += bytes + kFileWork;
  last_own_ = bytes + kFileWork;
}

void PlanCutter::Thin() {
  // Doubled until the candidates fit again; those the coarser grain keeps were kept by the
  // finer one too, so thinning what is kept is thinning the whole walk.
  while (candidates_.size() > limit_) {
    grain_ *= 2;
    size_t kept = 0;
    for (size_t i = 0; i < candidates_.size(); ++i) {
      if (!Keeps(candidates_[i], kept == 0 ? nullptr : &candidates_[kept - 1], grain_)) continue;
      if (kept != i) candidates_[kept] = std::move(candidates_[i]);
      ++kept;
    }
    candidates_.resize(kept);
  }
}

std::vector<PlanRange> PlanCutter::Cut() const {
  std::vector<PlanRange> ranges(parts_);
  const size_t m = candidates_.size();
  if (m == 0) return ranges;
  // Candidate positions 0..m-1 and the end at m.
  std::vector<int64_t> at(m + 1);
  for (size_t j = 0; j < m; ++j) at[j] = candidates_[j].work;
  at[m] = work_;
  const int64_t share = work_ / static_cast<int64_t>(parts_);
  std::vector<char> alone(m, 0);
  size_t large = 0;
  for (size_t j = 0; j < m; ++j) {
    const int64_t next_files = j + 1 < m ? candidates_[j + 1].files : files_;
    if (next_files - candidates_[j].files == 1 && at[j + 1] - at[j] > share) {
      alone[j] = 1;
      ++large;
    }
  }
  std::vector<size_t> reach, need;
  // With more large files than parts, they cannot all be alone.
  if (large > parts_) std::fill(alone.begin(), alone.end(), 0);
  Reach(at, alone, work_, &reach);
  Need(reach, &need);
  if (need[0] > parts_) {
    std::fill(alone.begin(), alone.end(), 0);
  }
  // The smallest limit with which the ranges fit in the parts.
  int64_t lo = 0, hi = work_;
  for (size_t j = 0; j < m; ++j) lo = std::max(lo, at[j + 1] - at[j]);
  lo = std::max<int64_t>(lo - 1, 0);  // fails, or is the answer minus one
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    Reach(at, alone, mid, &reach);
    Need(reach, &need);
    if (need[0] <= parts_) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  Reach(at, alone, hi, &reach);
  Need(reach, &need);
  // Each range ends at the candidate nearest an equal share of what is left, among those
  // within its reach that leave the rest enough parts.
  size_t j = 0;
  for (size_t k = 0; k < parts_ && j < m; ++k) {
    const size_t left = parts_ - k;
    const int64_t target = at[j] + (at[m] - at[j]) / static_cast<int64_t>(left);
    size_t end = reach[j];
    if (left > 1) {
      int64_t best = -1;
      for (size_t c = j + 1; c <= reach[j]; ++c) {
        if (need[c] > left - 1) continue;
        const int64_t off = at[c] > target ? at[c] - target : target - at[c];
        if (best < 0 || off < best) {
          best = off;
          end = c;
        }
      }
    }
    PlanRange& r = ranges[k];
    const Candidate& from = candidates_[j];
    if (k > 0) r.first = from.first;
    const int64_t files = end < m ? candidates_[end].files : files_;
    const int64_t bytes = end < m ? candidates_[end].bytes : bytes_;
    r.files = files - from.files;
    r.bytes = bytes - from.bytes;
    r.work = at[end] - at[j];
    j = end;
  }
  return ranges;
}

}  // namespace vendrel
