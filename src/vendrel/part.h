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

#include "vendrel/config.h"
#include "vendrel/custom.h"
#include "vendrel/plan.h"
#include "vendrel/vendrel.h"

namespace vendrel {

// The values, by name, of what changes the resources of a part besides the files: the
// configuration's and the environment's settings that resources are built from.
std::vector<std::pair<std::string, std::string>> PartSettings(const configuration& config);

// Which part a run is: `option` (the --part value) when not empty, else SLURM_ARRAY_TASK_ID
// minus SLURM_ARRAY_TASK_MIN (0 when not set), else JOB_COMPLETION_INDEX. False with `err`,
// the text of the fatal stop, when none is given or the index is not one of `parts`.
bool PartIndex(const std::string& option, size_t parts, size_t* k, std::string* err);

// What a part definition says of itself.
struct PartMark {
  std::string plan;  // the plan's identifier
  size_t part = 0;
  size_t parts = 0;
  std::vector<std::pair<std::string, std::string>> settings;
  // The files of the part whose resource a later file of the part replaced, and the first
  // such pair (SharedNames).
  uint64_t shared = 0;
  std::string shared_earlier, shared_later;
};

// The part definition's title, by which MERGE finds parts: "vendrel part K of N, plan UID".
std::string PartTitle(const PartMark& mark);

// From the first bytes of a file: whether they open a definition with a part's title, and
// the plan and index it names (settings left empty). A file that does not is no part.
bool PartTitleOf(std::string_view head, PartMark* mark);

// The "custom" entry that records `mark` in a part definition, and reading it back: false
// when `v` holds no such entry, or one that is not well formed.
GenericValue PartRecord(const PartMark& mark);
bool ReadPartRecord(const Vendrel& v, PartMark* mark);

// GEN of part `part` (the --part option's text, or empty: PartIndex) of the plan at
// `PlanPath` over `SourcePath` into a new definition at `TargetPath`, which replaces any
// file there; only the files of the part's range are described, directories wholly outside
// it not entered. A plan that cannot be read and a part that cannot be told are fatal
// stops. Returns whether the part was saved, as ProcessDirectory does.
bool ProcessPart(const std::string& ConfigPath, const std::string& SourcePath,
                 const std::string& TargetPath, const std::string& PlanPath,
                 const std::string& part);

}  // namespace vendrel
