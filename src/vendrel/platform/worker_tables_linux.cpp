// The system calls behind worker_tables.h: pidfd_open and pidfd_getfd to copy descriptors
// between tables, unshare(CLONE_FILES) for a table of a thread's own, close_range to empty it.
#if defined(__linux__)

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vendrel/tree/worker_tables.h"

namespace vendrel {

int DirectoryCopies::OpenHandle() {
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (process < 0) return -1;
  const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, process, 0));
  // An empty range: whether close_range is there at all.
  if (copy < 0 || ::close_range(~0U, ~0U, 0) != 0) {
    if (copy >= 0) ::close(copy);
    ::close(process);
    return -1;
  }
  ::close(copy);
  return process;
}

void DirectoryCopies::CloseHandle(int handle) { ::close(handle); }

bool WorkerDirectories::TakeOwnTable(int handle) {
  if (::unshare(CLONE_FILES) != 0) return false;
  // The new table holds copies of everything open in the process, which would stay open
  // while this thread runs (a lock file among them). Standard input, output and error stay,
  // for reports made on this thread.
  if (handle > 3) ::close_range(3, static_cast<unsigned>(handle) - 1, 0);
  ::close_range(handle >= 3 ? static_cast<unsigned>(handle) + 1 : 3, ~0U, 0);
  return true;
}

int WorkerDirectories::CopyOf(int handle, int fd) {
  return static_cast<int>(::syscall(SYS_pidfd_getfd, handle, fd, 0));
}

void WorkerDirectories::CloseCopy(int fd) { ::close(fd); }

}  // namespace vendrel

#endif  // __linux__
