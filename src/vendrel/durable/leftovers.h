// The removal of the temporary files that runs ended by kill -9 or a crash left beside a
// target: a run that holds the target's lock takes what no live run can be writing.
#pragma once

#include <string>

namespace vendrel {

// Removes the temporary files of `target` (links resolved) that runs ended by kill -9 or a
// crash left in its directory, with a log line for each. Only while holding the target's
// run lock (runlock.h), so that no file of a live run is taken. Returns how many it removed.
int RemoveLeftoverTemporaries(const std::string& target);

}  // namespace vendrel
