// One run at a time per output: RunLock holds an advisory lock (flock) on a lock file beside
// the output, DirName(target) + "/" + WorkFileName(BaseName(target), "lock") with the
// output's links resolved (safefile.h), from Acquire until Release. A second run on the same
// output waits in Acquire until the first has released it; runs on different outputs never
// wait for each other. The lock file is removed by Release and, through RemoveAtEarlyExit
// (process_guards.h), by a fatal report or a stop signal; after kill -9 the next run that holds the
// lock removes it at its own end.
#pragma once

#include <string>

namespace vendrel {

class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();  // Releases a held lock.

  // Waits until this process holds the lock of the output at `path`, with the log line
  // "Waiting for another run on 'PATH'" once it has waited a second. Once the lock is held,
  // the temporary files that killed runs left for this output are removed
  // (RemoveLeftoverTemporaries). Where the directory refuses the lock file by its permissions
  // (EACCES, EPERM: the case where the output is written in place), the output itself is
  // locked instead when it is an existing regular file. Returns false when no lock can be
  // had: a lock file that cannot be made (a missing directory, no room for a file) with
  // CannotCreateIn (safefile.h), a link loop or a failed lock with "OP PATH: reason".
  bool Acquire(const std::string& path, std::string* err);

  // Removes the lock file, then lets the lock go. Nothing when none is held.
  void Release();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string lock_path_;  // empty when the output itself is locked
  int handle_ = -1;        // RemoveAtEarlyExit's handle of the lock file
};

}  // namespace vendrel
