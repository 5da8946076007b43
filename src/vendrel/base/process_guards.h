// The process's guards: the standard descriptors kept taken, SIGPIPE ignored, the stop
// signals (SIGINT, SIGTERM, SIGHUP) and memory exhaustion turned into an early end that
// removes the files registered for it, and the holds that keep a stop signal from parting
// two steps. The early end of the fatal reports (fatal.h) goes through ExitRemovingFiles.
// Only a stop signal, memory exhaustion and the fatal reports end the process early.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace vendrel {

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

// Flushes stdio, removes the files registered with RemoveAtEarlyExit and ends the process
// with `status` at once (no static destructors: worker threads may still be running).
[[noreturn]] void ExitRemovingFiles(int status);

}  // namespace vendrel
