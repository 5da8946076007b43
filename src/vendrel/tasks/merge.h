// The task MERGE: the part definitions of a plan (part.h), found in a directory by what they
// say of themselves, placed in part order into the output as GEN places the files of the
// whole tree (generate.h: RunGeneration, which loads or makes the output, holds its lock
// and saves it), so that the result is the definition one GEN over the tree would write but
// for identifiers and dates of issue. The parts are read one after another, each let go of
// once placed. Runs on the calling thread; owns nothing beyond the call but what generation
// keeps.
#pragma once

#include <string>
#include <vector>

namespace vendrel {

// MERGE of the parts of the plan at `PlanPath` found in the directory `PartsDir` into the
// definition at `TargetPath` with the configuration `ConfigPath`. Files of the directory
// that are no part definitions (by their title) are left alone. A missing part, a part of
// another plan or given twice, a file with a part's title that is not a part of this plan,
// and a part made with other settings than this run's (PartSettings) are fatal stops that
// name it. Returns whether the definition was saved, as ProcessDirectory does.
bool MergeParts(const std::string& ConfigPath, const std::string& PartsDir,
                const std::string& TargetPath, const std::string& PlanPath);

// The paths of the files in the directory `dir` that may be parts, in byte order of their
// names, the program's own work files left out: as MERGE lists them (also for VERIFY's
// report parts). A directory that cannot be listed is a fatal stop that names it.
std::vector<std::string> FilesOfPartsDirectory(const std::string& dir);

}  // namespace vendrel
