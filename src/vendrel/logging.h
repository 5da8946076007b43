// Reports: a log line on stderr ("YYYY/MM/DD HH:MM:SS " + message), the fatal log line
// (exit status 1), the fatal stop ("panic: " + message, exit status 2), and the failure text
// of a file operation; the one way results reach stdout; and the write-all loop that every
// report and written file goes through. The exits flush stdout first. Call the reports from
// the thread that owns the run; they are the only places where the process ends early.
#pragma once

#include <string>
#include <string_view>

namespace vendrel {

// Writes `entry` exactly as it stands, after the local date and time, as one line on stderr.
void WriteLog(const std::string& entry);

// WriteLog, then ends the process with exit status 1.
[[noreturn]] void FatalLog(const std::string& entry);

// Writes "panic: " + message on stderr and ends the process with exit status 2.
[[noreturn]] void Panic(const std::string& message);

// Writes `text` on stdout, then a line feed when `line_feed`, and flushes stdout, so that
// results stand in order with the log lines on stderr and are out before any exit.
void PrintOut(std::string_view text, bool line_feed = true);

// Writes all of `data` to the descriptor `fd`, going on after short writes and interrupted
// calls. Returns 0 when every byte was written, else the errno of the write that failed
// (what came before it has been written).
int WriteAll(int fd, std::string_view data);

// "OP PATH: reason", the reason being the system's description of `error_number`.
std::string FileOpError(std::string_view op, std::string_view path, int error_number);

// Called before every log line and before the fatal reports, so that a transient line on
// a terminal (the progress display) can be erased first. Null for none.
using BeforeReportHook = void (*)();
void SetBeforeReportHook(BeforeReportHook hook);

}  // namespace vendrel
