#include "vendrel/durable/runlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "vendrel/base/failure_text.h"
#include "vendrel/durable/leftovers.h"
#include "vendrel/base/logging.h"
#include "vendrel/base/paths.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/durable/safefile.h"
#include "vendrel/base/work_files.h"

namespace vendrel {
namespace {

constexpr auto kQuietWait = std::chrono::seconds(1);
constexpr auto kPollFirst = std::chrono::milliseconds(10);  // during the first second
constexpr auto kPollLater = std::chrono::milliseconds(50);

// Whether `path` still names the file open as `fd`: a run that held the lock removes the
// lock file before it lets go, so a waiter may end up holding a file no name leads to.
bool StillNamed(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

RunLock::~RunLock() { Release(); }

bool RunLock::Acquire(const std::string& path, std::string* err) {
  Release();
  std::string target;
  if (!ResolveTarget(path, &target, err)) return false;
  const std::string dir = DirName(target);
  const std::string lock_path =
      (dir == "/" ? "/" : dir + "/") + WorkFileName(BaseName(target), "lock");
  const auto start = std::chrono::steady_clock::now();
  bool logged = false;
  int fd = -1;
  bool lock_file = true;  // else the output itself is locked
  for (;;) {
    {
      // Each try, from creating the lock file to registering it for removal, is one step
      // for stop signals, so a signal never leaves a lock file this run made and held.
      StopHold hold;
      if (fd < 0) {
        lock_file = true;
        fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
          const int open_error = errno;
          struct stat st;
          // The directory takes no new file, so the output is written in place: lock it.
          if ((open_error == EACCES || open_error == EPERM) &&
              ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            lock_file = false;
          }
          if (fd < 0) {
            // A link planted where the lock file goes is that name's fault, not the
            // directory's.
            *err = open_error == ELOOP ? FileOpError("open", lock_path, open_error)
                                       : CannotCreateIn(dir, open_error);
            return false;
          }
        }
      }
      const std::string& locked = lock_file ? lock_path : target;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (StillNamed(fd, locked)) {
          fd_ = fd;
          if (lock_file) {
            lock_path_ = lock_path;
            handle_ = RemoveAtEarlyExit(lock_path_);
          }
          break;
        }
        // The run that held it removed it before letting go: lock the file named now.
        ::close(fd);
        fd = -1;
        continue;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        *err = FileOpError("lock", locked, errno);
        ::close(fd);
        return false;
      }
    }
    // Held by another run. The wait is a sleep between tries rather than a blocking flock,
    // so that a stop signal acts during it in every build (a sanitizer holds signals back
    // while a thread is blocked in a call it does not know).
    const bool quiet = std::chrono::steady_clock::now() - start < kQuietWait;
    if (!quiet && !logged) {
      WriteLog("Waiting for another run on '" + path + "'");
      logged = true;
    }
    std::this_thread::sleep_for(quiet ? kPollFirst : kPollLater);
  }
  RemoveLeftoverTemporaries(target);
  return true;
}

void RunLock::Release() {
  if (fd_ < 0) return;
  {
    StopHold hold;
    if (!lock_path_.empty()) {
      // Removed while still held, so no other run can lock this file and take it as current.
      ::unlink(lock_path_.c_str());
      ForgetAtEarlyExit(handle_);
    }
    handle_ = -1;
    lock_path_.clear();
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vendrel
