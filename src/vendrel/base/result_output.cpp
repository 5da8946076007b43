/*
 * Write failures on stdout are collected in one atomic errno and reported at the end of the run.
 * PrintOut records a failure and returns normally; FinishOutput flushes once more and hands the
 * recorded error to FatalLog.
 */
#include "vendrel/base/result_output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "vendrel/base/failure_text.h"
#include "vendrel/base/fatal.h"

namespace vendrel {
namespace {

// The errno of the first write to stdout that failed, 0 while none has.
std::atomic<int> stdout_error{0};

}  // namespace

void PrintOut(std::string_view text, bool line_feed) {
  // Cleared so that a stale value is not recorded below; a failure that sets no errno counts as
  // EIO.
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (ok && line_feed) ok = std::fputc('\n', stdout) != EOF;
  if (ok) ok = std::fflush(stdout) == 0;
  if (!ok) {
    int expected = 0;
    stdout_error.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  }
}

int FinishOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int expected = 0;
    stdout_error.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  }
  if (const int error_number = stdout_error.load(); error_number != 0) {
    FatalLog(FileOpError("write", "standard output", error_number));
  }
  return 0;
}

}  // namespace vendrel
