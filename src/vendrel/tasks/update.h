// The task UPDATE: generation (generate.h) whose result is what GEN would write, except that
// the digest and record count of a regular file unchanged since the last run are taken from
// that run's state (statefile.h) instead of being read again. Unchanged means the same path
// relative to the source, a regular file then and now, the same device, inode, size,
// modification and change time, and both times older than the last walk's start (on the
// output's file system's clock) by kUnchangedMargin. A state that is missing or cannot be
// used makes the run read every file, with one log line; a fresh state is written once the
// definition is saved. Runs on the calling thread, with GEN's workers; owns nothing beyond
// the call.
#pragma once

#include <cstdint>
#include <string>

namespace vendrel {

// A file changed within this many nanoseconds before the last walk started is read again,
// whatever its status says: a change in the same clock tick leaves the times as they were.
inline constexpr int64_t kUnchangedMargin = 3'000'000'000;

// UPDATE of the definition at `TargetPath` for the tree at `SourcePath`, with the
// configuration `ConfigPath`, as ProcessDirectory (generate.h) does GEN: the same result,
// reports, failures and stops. Returns whether the definition was saved. At the end, the
// log line "Read N files (B bytes), reused M".
bool UpdateDirectory(const std::string& ConfigPath, const std::string& SourcePath,
                     const std::string& TargetPath);

// For tests: the margin in place of kUnchangedMargin (negative: kUnchangedMargin again).
void SetUnchangedMarginForTests(int64_t nanos);

}  // namespace vendrel
