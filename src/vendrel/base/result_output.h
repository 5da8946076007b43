// Standard output: the one way results (result lines, the texts of --help and --version)
// reach stdout, each flushed so that it stands in order with the log lines on stderr, and the
// check at the end of a run that all of it got there.
#pragma once

#include <string_view>

namespace vendrel {

// Writes `text` on stdout, then a line feed when `line_feed`, and flushes stdout, so that
// results stand in order with the log lines on stderr and are out before any exit. The first
// failed write is remembered for FinishOutput.
void PrintOut(std::string_view text, bool line_feed = true);

// The exit status of a run whose dispatch has come to its end: 0 when everything written to
// stdout got there; otherwise the fatal log line "write standard output: REASON" (exit
// status 1), whatever stdout is (closed, a full device, a pipe whose reader has gone).
int FinishOutput();

}  // namespace vendrel
