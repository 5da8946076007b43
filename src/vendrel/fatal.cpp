/*
 * Two ways to end the run: both flush stdout before reporting, then exit, with 1 after a log entry
 * and 2 after a panic.
 */
#include "vendrel/fatal.h"

#include <unistd.h>

#include <cstdio>

#include "vendrel/logging.h"
#include "vendrel/process_guards.h"
#include "vendrel/write_all.h"

namespace vendrel {

void FatalLog(const std::string& entry) {
  std::fflush(stdout);
  WriteLog(entry);
  ExitRemovingFiles(1);
}

void Panic(const std::string& message) {
  std::fflush(stdout);
  RunBeforeReportHook();
  WriteAll(STDERR_FILENO, "panic: " + message + "\n");
  ExitRemovingFiles(2);
}

}  // namespace vendrel
