// Reports: a log line on stderr ("YYYY/MM/DD HH:MM:SS " + message), the fatal log line
// (exit status 1), the fatal stop ("panic: " + message, exit status 2), and the failure text
// of a file operation; the one way results reach stdout, and the check that they got there;
// the write-all loop that every report and written file goes through; and the process's
// guards: stop signals, SIGPIPE, memory exhaustion and the files an early end removes. The
// exits flush stdout first. Call the reports from the thread that owns the run; they, a stop
// signal and memory exhaustion are the only ways the process ends early.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace vendrel {

// Writes `entry` exactly as it stands, after the local date and time, as one line on stderr.
void WriteLog(const std::string& entry);

// WriteLog, then ends the process with exit status 1.
[[noreturn]] void FatalLog(const std::string& entry);

// Writes "panic: " + message on stderr and ends the process with exit status 2.
[[noreturn]] void Panic(const std::string& message);

// Writes `text` on stdout, then a line feed when `line_feed`, and flushes stdout, so that
// results stand in order with the log lines on stderr and are out before any exit. The first
// failed write is remembered for FinishOutput.
void PrintOut(std::string_view text, bool line_feed = true);

// The exit status of a run whose dispatch has come to its end: 0 when everything written to
// stdout got there; otherwise the fatal log line "write standard output: REASON" (exit
// status 1), whatever stdout is (closed, a full device, a pipe whose reader has gone).
int FinishOutput();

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

// Sets up the process's guards; the entry point calls it first, once:
// - descriptors 0, 1 and 2 stay taken: a closed one is given /dev/null opened for reading, so
//   no file the run opens takes its number, and writes to it still fail (EBADF);
// - SIGPIPE is ignored: a write to a pipe whose reader has gone fails with EPIPE instead of
//   ending the run half-way;
// - SIGINT, SIGTERM and SIGHUP, unless they were ignored when the process started, remove the
//   files registered with RemoveAtEarlyExit and end the process by the same signal (a shell
//   sees the status 128 + the signal's number); inside a StopHold they wait for its end;
// - memory exhaustion, on any thread, removes those files and ends the process with the
//   fatal log line "out of memory while " + what SetMemoryUse last named (exit status 1)
//   instead of an abort (on a line of its own, a transient line erased first while a
//   BeforeReportHook is set);
// - all threads allocate from one heap (allocator.h), so that what an address-space limit
//   leaves is the same whichever thread allocates first.
void GuardProcess();

// Memory exhaustion that a library reports as a failure rather than through operator new:
// the same report and exit as above (inside TryAllocating, a std::bad_alloc for it).
[[noreturn]] void OutOfMemory();

// Runs `make(context)` with memory exhaustion on this thread made an ordinary failure: false
// when memory ran out in it (whatever it had allocated is freed as it unwinds), instead of
// the report above. For memory a run can do without (a worker's buffer: the worker is then
// not started). Other threads keep the report.
bool TryAllocating(void (*make)(void* context), void* context);
template <typename Make>
bool TryAllocating(Make&& make) {
  using M = std::remove_reference_t<Make>;
  return TryAllocating([](void* m) { (*static_cast<M*>(m))(); }, &make);
}

// Names what the run is working on, for the report of memory exhaustion: "loading 'a.json'"
// gives "out of memory while loading 'a.json'"; empty gives "out of memory". Call from the
// thread that owns the run.
void SetMemoryUse(std::string_view what);

// Files that must not stay when the process ends early (FatalLog, Panic, a stop signal,
// memory exhaustion): each is removed then. The path is copied
// into static storage, where a signal handler can reach it. Returns the handle for
// ForgetAtEarlyExit, or -1 when the path cannot be kept (longer than PATH_MAX, or all four
// places taken): that file then stays. Registration and removal are safe from any thread.
int RemoveAtEarlyExit(const std::string& path);
// The file is gone or kept for good (renamed into place); forget the handle (-1: nothing).
void ForgetAtEarlyExit(int handle);

// While a StopHold lives, a stop signal does not act at once: the first one is held and acts
// when the last StopHold ends. For the few steps whose halves must not be parted (a file
// created and registered for removal, a file overwritten in place). Holds may nest and may
// live on any thread.
class StopHold {
 public:
  StopHold();
  ~StopHold();
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;
};

}  // namespace vendrel
