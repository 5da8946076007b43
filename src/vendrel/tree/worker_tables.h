// How measuring workers reach the walk's directories: through a descriptor table of each
// worker's own, into which it copies a directory's descriptor from the process's first table,
// or through the table every thread shares (the portable path, and the one taken wherever the
// system refuses a step of the other). In a shared table each open and close takes the
// table's lock: with a small file measured every few microseconds on every CPU, workers and
// owner spent a tenth of their time waiting for it.
// Thread-safety: SetWorkerTables may be called at any time and applies to pools made after
// it; a DirectoryCopies is made and destroyed by the owning thread and read by the workers
// while it lives; each WorkerDirectories belongs to the thread that made it, which must be a
// thread of its own started for the purpose (it takes a table of its own for good).
// Ownership: DirectoryCopies owns the process handle, WorkerDirectories the copy it holds.
// The system calls are all in worker_tables_linux.cpp.
#pragma once

#include <cstdint>
#include <memory>

#include "vendrel/tree/walk.h"

namespace vendrel {

// The tables workers use. By default each has a table of its own where the system allows it
// and the switch worker_tables (fast_paths.h) is on.
// Tests choose the others: the table all threads share, or tables of their own in which no
// directory can be reached, so that every file goes back to the owner (as one does when a
// copy cannot be made).
enum class WorkerTables { kOwn, kShared, kOwnUnreachable };
void SetWorkerTables(WorkerTables tables);
// Whether workers asked for tables of their own get them here (the system allows it, and the
// build is not one for ThreadSanitizer, which follows descriptors by number for the whole
// process and so takes equal numbers in two tables for one descriptor); where not, they
// share the owner's.
bool WorkerTablesOfTheirOwn();
// Whether the workers of a pool made now would open files through the owner's table (what
// SetWorkerTables chose, the build, the system and the switch worker_tables, fast_paths.h);
// not where no directory can be reached.
bool WorkersShareTheTable();

// The owner's side: what SetWorkerTables chose when it was made, and the handle of this
// process that workers copy descriptors through.
class DirectoryCopies {
 public:
  explicit DirectoryCopies(bool for_workers);  // false: no worker will use it
  ~DirectoryCopies();
  DirectoryCopies(const DirectoryCopies&) = delete;
  DirectoryCopies& operator=(const DirectoryCopies&) = delete;

 private:
  friend class WorkerDirectories;
  friend bool WorkerTablesOfTheirOwn();
  // A handle through which a thread with a table of its own copies descriptors from the
  // process's first table, or -1 when the system refuses any step of that.
  static int OpenHandle();
  static void CloseHandle(int handle);

  int handle_ = -1;           // -1: workers share the owner's table
  bool copies_fail_ = false;  // WorkerTables::kOwnUnreachable
};

// The walk's directories as one worker reaches them: through a table of the worker's own
// when it could be made, holding a copy of the last directory it opened a file from;
// otherwise through the table it shares with the owner.
class WorkerDirectories {
 public:
  static constexpr int kUnreachable = -1;

  // Gives the calling thread a table of its own when `copies` has a handle, keeping only the
  // standard streams and that handle open in it.
  explicit WorkerDirectories(const DirectoryCopies& copies);
  ~WorkerDirectories();
  WorkerDirectories(const WorkerDirectories&) = delete;
  WorkerDirectories& operator=(const WorkerDirectories&) = delete;

  // The descriptor to open the entries of `dir` from on this thread (AT_FDCWD for null), or
  // kUnreachable. Valid until the next call.
  int FdFor(const DirectoryRef& dir);

 private:
  // The system's side (worker_tables_linux.cpp): a table of the calling thread's own with
  // only the standard streams and `handle` left open; a copy of the process's `fd`, or -1.
  static bool TakeOwnTable(int handle);
  static int CopyOf(int handle, int fd);
  static void CloseCopy(int fd);

  const int handle_;
  const bool copies_fail_;
  bool own_ = false;
  int fd_ = -1;          // this table's copy of the directory numbered serial_
  uint64_t serial_ = 0;  // 0: none
};

}  // namespace vendrel
