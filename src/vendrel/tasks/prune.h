// The task PRUNE: removes from a definition every resource that no file of the tree would
// replace under the key in force (names_record.h: KeyInForce), which is the set VERIFY
// reports MISSING: the resources of files that have gone, those keyed the other way, and the
// later resources of a key held twice. The tree is walked as generation walks it, status
// only (no file is read). Kept resources stay as they were, in order, with their
// identifiers; the batch is not advanced. The removed resources are written first, beside
// the output (RemovedFileName), so that a mistaken prune can be undone by hand; the output
// is then saved under generation's run lock and safe replacement. Runs on the calling
// thread; owns nothing beyond the call but what it keeps to the end of the process.
#pragma once

#include <string>

namespace vendrel {

// The file beside the output `target` (its links resolved) that takes the resources a prune
// removed: DirName + "/" + WorkFileName(BaseName, "prune") (safefile.h), a JSON list of
// the resources, each indented as it stands in a definition. Empty when the output's links
// cannot be resolved.
std::string RemovedFileName(const std::string& target);

// PRUNE of the definition at `TargetPath` against the tree at `SourcePath`, with the
// configuration `ConfigPath`. Prints "REMOVED NAME" on stdout for each resource removed, in
// definition order, and one log line with their count. With `dry_run`, prints the same lines
// and writes nothing. Returns the exit status: 1 when resources were kept because they may
// lie below an entry the walk could not list or examine (a log line counts them), else 0.
// Stops (exit status 2): an output that does not exist, is not a regular file or cannot be
// loaded ("Unable to load existing Vendrel defintion: PATH"); a source whose root cannot be
// examined or listed; a tree that holds no file at all while the definition holds
// resources; a save that fails ("Definition not saved to: PATH"), the output then as it was.
int PruneTree(const std::string& ConfigPath, const std::string& SourcePath,
              const std::string& TargetPath, bool dry_run);

}  // namespace vendrel
