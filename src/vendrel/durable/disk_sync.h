// Making a file's written data durable while more of it is written. One sync at the end of a
// large text waits for all of it to reach stable storage, and on a virtual disk, whose host
// makes its own cache durable at each sync, that wait is as long as writing the text again.
// Syncs every few megabytes on a thread of their own overlap with the writing instead, and the
// final sync has only the last of them left. A failed sync is kept and returned by Stop: the
// system reports a failed write to one sync of the file, so the final sync may not see it
// again, and the caller must take it as a failure of its own.
// Thread-safety: one thread calls the members. Ownership: the descriptor is the caller's; it
// must stay open until Stop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "vendrel/base/thread_start.h"

namespace vendrel {

class BackgroundSync {
 public:
  BackgroundSync() = default;
  ~BackgroundSync() { Stop(); }
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // Asks for a sync of the data written to `fd` so far: it runs on the thread (started at the
  // first request) once the one running is done; requests made meanwhile are one. Without a
  // thread to be had nothing is synced here, and the final sync does it all.
  void Request(int fd);
  // Waits for the sync running, if any, and ends the thread; a sync asked for and not yet
  // begun is dropped (the final sync does its work). Returns the errno of the first sync
  // that failed since the last Stop, or 0; the object may be used again.
  int Stop();
  // The syncs run to their end so far.
  size_t done();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  int fd_ = -1;
  bool wanted_ = false;    // a sync asked for and not yet begun
  bool stopping_ = false;
  bool failed_start_ = false;  // no thread could be started: requests are dropped
  int error_ = 0;
  size_t done_ = 0;
  Thread thread_;
};

}  // namespace vendrel
