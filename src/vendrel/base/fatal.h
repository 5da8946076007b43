// The fatal reports, the one place a run is ended on purpose: the fatal log line (exit
// status 1) and the fatal stop ("panic: " + message, exit status 2). Both flush stdout first
// and remove the files registered for an early end (process_guards.h). Call them from the
// thread that owns the run, at the edges (a task's entry, the command line), never from a
// module that can return its failure instead.
#pragma once

#include <string>

namespace vendrel {

// WriteLog (logging.h), then ends the process with exit status 1.
[[noreturn]] void FatalLog(const std::string& entry);

// Writes "panic: " + message on stderr and ends the process with exit status 2.
[[noreturn]] void Panic(const std::string& message);

}  // namespace vendrel
