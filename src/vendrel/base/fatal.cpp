/*
 * Ends the run after a last report on stderr, flushing stdout before it.
 */
#include "vendrel/base/fatal.h"

#include <unistd.h>

#include <cstdio>

#include "vendrel/base/logging.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/base/write_all.h"

namespace vendrel {

void FatalLog(const std::string& entry) {
  std::fflush(stdout);
  WriteLog(entry);
  ExitRemovingFiles(1);
}

void Panic(const std::string& message) {
  std::fflush(stdout);
  // WriteLog runs the hook itself; this direct write does not.
  RunBeforeReportHook();
  WriteAll(STDERR_FILENO, "panic: " + message + "\n");
  ExitRemovingFiles(2);
}

}  // namespace vendrel
