// A part of a plan (plan.h): which part a run is (`--part` or the scheduler's index), the
// record a part definition carries (the plan's identifier, the part, the parts, and the
// settings its resources were made with), and the part run itself: generation of only the
// files of the part's range into a new definition. The settings are a table of their own
// (`PartSettings`), so that one more setting that changes what a resource holds is one line.
// Pure functions but for ProcessPart, which runs on the calling thread as ProcessDirectory
// does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/formats/config.h"
#include "vendrel/formats/custom.h"
#include "vendrel/tasks/plan.h"
#include "vendrel/formats/vendrel.h"

namespace vendrel {

// The values, by name, of what changes the resources of a part besides the files: the
// configuration's and the environment's settings that resources are built from.
std::vector<std::pair<std::string, std::string>> PartSettings(const configuration& config);

// Which part a run is, the one rule for every task that runs a part: `option` (the --part
// value) when not empty, else SLURM_ARRAY_TASK_ID as it stands (not less the array's first
// index, so that `sbatch --array=K` runs part K), else JOB_COMPLETION_INDEX; the first of
// these that is set (not empty) counts, the others are not looked at. The index is decimal
// digits only (no sign, no blanks, at most 9 digits) and below `parts`. False with `err`,
// the text of the fatal stop, when none is set or the index is not one of `parts`:
// "Missing 'part' parameter: ..." or "Invalid part from SOURCE: 'TEXT': the plan has parts 0
// to N-1". Reads the environment through Loadenv (config.h); any thread.
bool PartIndex(const std::string& option, size_t parts, size_t* k, std::string* err);

// What a part definition says of itself.
struct PartMark {
  std::string plan;  // the plan's identifier
  size_t part = 0;
  size_t parts = 0;
  std::vector<std::pair<std::string, std::string>> settings;
  // The tree the part walked, as an absolute, cleaned path (paths.h: AbsolutePath).
  std::string source;
  // What its resource list holds: the number of resources, and the digest of the list's
  // bytes as the file holds them (list_digest.h), so that a part cut at a resource and
  // closed again, or edited, is told from the part that was written.
  uint64_t resources = 0;
  std::string list_sha256;
  // The files of the part whose resource a later file of the part replaced, and the first
  // such pair (SharedNames).
  uint64_t shared = 0;
  std::string shared_earlier, shared_later;
};

// The part definition's title, by which MERGE finds parts: "vendrel part K of N, plan UID".
std::string PartTitle(const PartMark& mark);

// From the first bytes of a file: whether they open a JSON object whose leading members,
// all texts, hold a part's title (and no content type but the definition's), whatever the
// blanks between the tokens; and the plan and index it names (the rest of `*mark` left
// empty). A file that does not is no part by its title.
bool PartTitleOf(std::string_view head, PartMark* mark);

// The "custom" entry that records `mark` in a part definition, and reading it back: false
// when `custom` holds no such entry, or one that is not well formed (every member of the
// record is required).
GenericValue PartRecord(const PartMark& mark);
bool ReadPartRecord(const List<CustomValue>& custom, PartMark* mark);
inline bool ReadPartRecord(const Vendrel& v, PartMark* mark) {
  return ReadPartRecord(v.Custom, mark);
}
// Whether `custom` holds a part's record, well formed or not: how a part is told from a
// definition that is not one.
bool HasPartRecord(const List<CustomValue>& custom);
// The fatal stop of a run that would grow the part at `path` (GEN, UPDATE, PRUNE, MERGE):
// "Output is a part, not a definition to grow (MERGE takes the parts): PATH".
std::string PartNotGrown(const std::string& path);

// The tree a part of `plan` walks: `given` (the -s option's text), or when that is empty the
// plan's source (its text as given when that names the same path from here, else the
// absolute one), into `*source`; the plan's absolute, cleaned source into `*plan_source`.
// False with `*err` ("Not the plan's source: GIVEN (the plan's: SOURCE)") when `given` is
// another path: their absolute, cleaned paths differ, links not resolved. The one rule for
// GEN's parts and VERIFY's report parts.
bool PartSource(const Plan& plan, const std::string& given, std::string* source,
                std::string* plan_source, std::string* err);

// GEN of part `part` (the --part option's text, or empty: PartIndex) of the plan at
// `PlanPath` over `SourcePath` into a new definition at `TargetPath`; only the files of the
// part's range are described, directories wholly outside it not entered. An empty
// `SourcePath` is the plan's source (PlanSource: its text as given when that names the
// same path from here, else the absolute one). Fatal stops, before the tree is read: a plan
// that cannot be read, a part that cannot be told, a source that is not the plan's (their
// absolute, cleaned paths differ: both named), a source directory with no entry at all
// while the plan counts files in the part's range (a tree not mounted here), and an output
// that is anything but a part or a damaged part (output_kind.h), named as what it is.
// Returns whether the part was saved, as ProcessDirectory does.
bool ProcessPart(const std::string& ConfigPath, const std::string& SourcePath,
                 const std::string& TargetPath, const std::string& PlanPath,
                 const std::string& part);

}  // namespace vendrel
