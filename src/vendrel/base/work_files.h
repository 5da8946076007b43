// The names of the program's own work files beside a target (temporary files, lock, state
// and prune files), how they are known again (by the walk, which passes over them, and by
// the removal of leftovers), and the failure text when none can be made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vendrel {

// The name of a work file of this program beside a target named `base`: "." + STEM +
// ".vendrel-" + `suffix`, where the suffix is "XXXXXX" (the template of a temporary file),
// "lock" (runlock.h), "state" (statefile.h) or "prune" (prune.h); none is longer than six
// bytes, nor six letters and digits but the template. STEM is `base` itself, or, when a temporary file's name would then not
// fit NAME_MAX (255 bytes), the first 222 bytes of it or fewer (not ending inside a UTF-8
// sequence), "~" and 16 hexadecimal digits of a hash of the whole of `base`, so that long
// names of different targets keep different work files.
std::string WorkFileName(std::string_view base, std::string_view suffix);

// Whether the path element `name` has the form of a work file: "." + something +
// ".vendrel-lock", ".vendrel-state" or ".vendrel-prune", or "." + something + ".vendrel-" and six ASCII letters or digits. The walk
// of generation passes over such entries, whichever target they belong to.
bool IsOwnWorkFile(std::string_view name);

// Whether `name` is the name of a temporary file of the target named `base`: WorkFileName of
// `base` with its template's six letters or digits filled in.
bool IsTemporaryFileOf(std::string_view name, std::string_view base);

// Why no work file (temporary or lock file) can be made in `dir`, named by the directory the
// user's path leads to rather than by the work file: "cannot create files in 'DIR': reason".
std::string CannotCreateIn(std::string_view dir, int error_number);

}  // namespace vendrel
