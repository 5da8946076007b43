// The calls that steer how the blocks of a file being written reach the disk: starting the
// disk writes of a part early, making the data durable, and reserving the room of a text
// before it overwrites a file; and dropping a file's pages from the cache. All are Linux's (diskwrite_linux.cpp). They act on a descriptor the caller owns and keep
// nothing; any thread.
#pragma once

#include <sys/types.h>

namespace vendrel {

// Starts the disk writes of bytes [offset, offset + length) of the file open for writing at
// `fd` and returns without waiting for them. Only a start: a failure shows at the sync that
// follows and is not reported here.
void StartWriteback(int fd, off_t offset, off_t length);

// Makes the data written to the file open at `fd` durable (its size too, not its times):
// 0, or the errno of the failure. EINVAL (a file that cannot be synced, such as a pipe) is 0.
int SyncData(int fd);

// For tests: SyncData returns what `hook` returns for the descriptor in place of syncing
// (any thread may be calling it); null restores the sync.
using SyncHook = int (*)(int fd);
void SetSyncHook(SyncHook hook);

// Lets the system drop the cached pages of the file open at `fd` that nothing holds (the
// clean ones not mapped): a hint, nothing is reported.
void DropCachedPages(int fd);

// Reserves room on the file system for the first `length` bytes of the regular file open for
// writing at `fd`, leaving its size as it is, so that writing them later cannot fail for want
// of space. 0 when reserved; EOPNOTSUPP when the file system or the system cannot reserve
// room; else the errno of the failure (ENOSPC, EDQUOT, ...).
int ReserveSpace(int fd, off_t length);

}  // namespace vendrel
