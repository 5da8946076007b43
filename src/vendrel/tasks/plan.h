// The plan of a tree cut into parts: the record PLAN writes (`Plan`), its file (JSON, read
// back strictly and checked before it is used), the order of the walk on paths relative to
// the source (walk.h: CompareWalkOrder, shared with UPDATE's state) and the range of one part in that order (`PartRange`). A
// range is given by the path of its first file; a file belongs to the range whose first path
// is the last one at or before it, so every file of a tree, changed since the plan or not,
// belongs to exactly one part. Pure values and functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrel {

// The most parts a plan may have.
inline constexpr size_t kMaxParts = 100000;

// One range of the walk order.
struct PlanRange {
  // The path of its first file relative to the source; absent for the first range (from
  // the start) and for an empty range at the end (past every file).
  std::optional<std::string> first;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t work = 0;  // bytes plus kFileWork per file (plan_cut.h)
};

struct Plan {
  std::string uid;     // a version-4 identifier of its own
  std::string source;  // as given to PLAN
  // The source as an absolute, cleaned path, links not resolved (paths.h: AbsolutePath of
  // the source from PLAN's working directory); empty in a plan written before it was kept.
  std::string absolute_source;
  std::vector<PlanRange> ranges;  // one per part, in walk order
};

// The tree a plan was made of, as an absolute, cleaned path: its absolute source, or for a
// plan without one its source made absolute against `cwd` (such a plan's parts and MERGE
// were run, as its recipes run them, from the directory PLAN ran in).
std::string PlanSource(const Plan& plan, const std::string& cwd);

// Part `k` of a plan: the paths from its first path (inclusive) to the next part's
// (exclusive).
class PartRange {
 public:
  PartRange(const Plan& plan, size_t k);
  // Whether the file at `rel` (relative to the source) is in the range.
  bool Holds(std::string_view rel) const;
  // Whether something below the directory at `rel` may be (false: all of it lies outside).
  bool Reaches(std::string_view rel) const;

 private:
  bool empty_ = false;  // begins past every file
  std::optional<std::string> from_;   // absent: from the start
  std::optional<std::string> before_; // absent: to the end
};

// The plan as its file holds it, and the file's content type.
inline constexpr std::string_view kPlanContentType = "application/vnd.vendrel.plan+json";
std::string EncodePlan(const Plan& plan);
// Reads and checks a plan's text: its content type, an identifier in the 8-4-4-4-12 pattern,
// an absolute source, when there is one, that is an absolute, cleaned path,
// 1 to kMaxParts ranges, counts that are not negative, first paths in strictly ascending walk
// order (the first range without one; ranges without one only at the end) that are relative
// and plain (no empty, "." or ".." name). False with `err` saying what is wrong.
bool DecodePlan(std::string_view text, Plan* plan, std::string* err);

// Reads the plan file at `path` (a regular file of at most 64 MiB). False with `err`: the
// open or read failure, or "plan PATH: REASON".
bool ReadPlan(const std::string& path, Plan* plan, std::string* err);

// A relative path in the plan's text: '%', control bytes and bytes that are not valid UTF-8
// as %XX (upper-case hexadecimal), so that any name of the file system is kept exactly.
std::string EscapePlanPath(std::string_view path);
bool UnescapePlanPath(std::string_view text, std::string* path);

}  // namespace vendrel
