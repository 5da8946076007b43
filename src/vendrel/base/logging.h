// Log lines: "YYYY/MM/DD HH:MM:SS " + message on stderr, one write each, after the hook that
// erases a transient line on a terminal (the progress display). Call from the thread that
// owns the run. The fatal reports (fatal.h) and the report of memory exhaustion
// (process_guards.h) use the same date prefix and hook.
#pragma once

#include <cstddef>
#include <string>

namespace vendrel {

// Writes `entry` exactly as it stands, after the local date and time, as one line on stderr.
void WriteLog(const std::string& entry);

// Called before every log line and before the fatal reports, so that a transient line on
// a terminal (the progress display) can be erased first. Null for none.
using BeforeReportHook = void (*)();
void SetBeforeReportHook(BeforeReportHook hook);

// Runs the hook, when one is set.
void RunBeforeReportHook();

// Whether a hook is set (safe in a signal handler: one atomic load).
bool HasBeforeReportHook();

// Writes the local "YYYY/MM/DD HH:MM:SS " of a log line into `out` and gives its length (0
// when the zone cannot be had). Asks for no memory.
size_t DateStamp(char* out, size_t size);

}  // namespace vendrel
