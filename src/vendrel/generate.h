// Generation, the work of the task GEN: a new definition or the one stored in the output,
// the walk of the source tree describing every entry that is not a directory, and one save.
#pragma once

#include <string>

namespace vendrel {

// Builds or updates the definition at `TargetPath` for the tree at `SourcePath`. Returns
// whether the definition was saved; the reasons for a failed save have been reported then.
// Walk and load failures end the process with their reports. `Recursive` is not consulted:
// the whole tree is always walked.
bool ProcessDirectory(const std::string& ConfigPath, const std::string& SourcePath,
                      bool Recursive, const std::string& TargetPath);

}  // namespace vendrel
