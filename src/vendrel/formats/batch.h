// The batch number of a definition: the configuration's batch setting ("@" and the path of a
// file whose first line holds the number, or the number itself), reading a number the way
// that setting is read, and advancing the number by one step on a re-run. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace vendrel {

// The number that `text` holds, when the whole text is one: decimal with an optional sign,
// fraction and exponent, or Inf, Infinity (optional sign) or NaN in any letter case.
// Hexadecimal notation, blanks and every other text give 0; a number beyond the range of a
// double gives an infinity of its sign.
double parseNumber(std::string_view text);

// The batch number after one step: `batch` snapped to the grid of multiples of `increment`
// and advanced by one step.
double advanceBatch(double batch, double increment);

// Sets `*batch` from the batch `setting` (not empty). A file named by "@PATH" that does not
// exist leaves `*batch` as it is, with the log line "Batch file '@PATH' does not exist"; one
// that cannot be opened or is not a regular file (textfile.h: a named pipe or a device is
// neither waited on nor read) ends the run with the fatal log line "failed to open file: "
// and the reason. At most 1 MiB of the first line is read.
void ResolveBatch(const std::string& setting, double* batch);

}  // namespace vendrel
