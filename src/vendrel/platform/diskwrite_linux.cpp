/*
 * Wraps the Linux calls that start writeback, drop cached pages, sync data and reserve space. A
 * hook set with SetSyncHook replaces fdatasync.
 */
#include "vendrel/base/diskwrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vendrel {
namespace {

std::atomic<SyncHook> sync_hook{nullptr};

}  // namespace

void SetSyncHook(SyncHook hook) { sync_hook.store(hook); }

void StartWriteback(int fd, off_t offset, off_t length) {
  ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

void DropCachedPages(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

int SyncData(int fd) {
  if (const SyncHook hook = sync_hook.load()) return hook(fd);
  int result;
  do {
    result = ::fdatasync(fd);
  } while (result != 0 && errno == EINTR);
  // EINVAL means the descriptor cannot be synced, as with a pipe, and counts as success.
  return result == 0 || errno == EINVAL ? 0 : errno;
}

int ReserveSpace(int fd, off_t length) {
  // KEEP_SIZE reserves blocks without changing the file's length.
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return 0;
  // A kernel without the call answers ENOSYS.
  return errno == ENOSYS ? EOPNOTSUPP : errno;
}

}  // namespace vendrel
