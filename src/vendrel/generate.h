// Generation, the work of the task GEN: a new definition or the one stored in the output,
// the walk of the source tree describing every entry that is not a directory, and one save.
// Also the definition's generation members declared in vendrel.h (LoadConfig, AddResource,
// PlaceResource).
#pragma once

#include <string>
#include <string_view>

namespace vendrel {

// Builds or updates the definition at `TargetPath` for the tree at `SourcePath`. Returns
// whether the definition was saved; the reasons for a failed save have been reported then.
// Walk and load failures end the process with their reports. `Recursive` is not consulted:
// the whole tree is always walked.
bool ProcessDirectory(const std::string& ConfigPath, const std::string& SourcePath,
                      bool Recursive, const std::string& TargetPath);

// The number that `text` holds, when the whole text is one: decimal with an optional sign,
// fraction and exponent, or Inf, Infinity (optional sign) or NaN in any letter case.
// Hexadecimal notation, blanks and every other text give 0; a number beyond the range of a
// double gives an infinity of its sign.
double parseNumber(std::string_view text);

// The batch number after one step: `batch` snapped to the grid of multiples of `increment`
// and advanced by one step.
double advanceBatch(double batch, double increment);

}  // namespace vendrel
