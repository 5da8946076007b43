// Cutting a walk into ranges of about equal work: the files are added in walk order with
// their sizes, and `Cut` gives the ranges. A file's work is its bytes plus kFileWork, so
// that neither a few huge files nor millions of small ones unbalance the parts. The cutter
// keeps only candidate boundaries, at most about 64 per part (4,096 at least), each the start
// of a file where the work passed a multiple of a grain that doubles as the walk goes on, or
// the start of a file of a grain or more of its own or of the one after it: so its memory does
// not grow with the tree, and the ranges are balanced to within a grain (about a 32nd of a
// part's share). One thread; owns what it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/tasks/plan.h"

namespace vendrel {

// The work a file costs beyond its bytes: opening, status, closing and its resource, about
// what reading 64 KiB costs.
inline constexpr int64_t kFileWork = 64 * 1024;

class PlanCutter {
 public:
  // For at most `parts` parts (1 to kMaxParts).
  explicit PlanCutter(size_t parts);

  // The next file in walk order: its path relative to the source and its size.
  void Add(std::string_view rel, int64_t bytes);

  // `parts` ranges in walk order. Their work is as even as the candidates allow: the largest
  // range as small as it can be, and the others cut as near to an equal share of what is
  // left as that allows. A file of more than a fair share (the whole work over the parts) is
  // a range of its own while there are parts enough for that. When there are fewer
  // candidates than parts, the last ranges are empty.
  std::vector<PlanRange> Cut() const;

  int64_t files() const { return files_; }

 private:
  struct Candidate {
    std::string first;   // the path of the file it starts at
    int64_t files = 0;   // before it
    int64_t bytes = 0;
    int64_t work = 0;
    int64_t own = 0;     // the work of the file it starts at
    int64_t before = 0;  // the work of the file before that one
  };
  bool Keeps(const Candidate& c, const Candidate* last, int64_t grain) const;
  void Thin();

  size_t parts_;
  size_t limit_;
  int64_t grain_ = kFileWork;
  std::vector<Candidate> candidates_;
  int64_t files_ = 0, bytes_ = 0, work_ = 0, last_own_ = 0;
};

}  // namespace vendrel
