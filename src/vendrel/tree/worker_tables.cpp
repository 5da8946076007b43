#include "vendrel/tree/worker_tables.h"

#include <fcntl.h>

#include <atomic>

#include "vendrel/base/fast_paths.h"
#include "vendrel/base/sanitizers.h"

namespace vendrel {
namespace {

std::atomic<WorkerTables> worker_tables{WorkerTables::kOwn};

#if VENDREL_TSAN
// ThreadSanitizer follows descriptors by number for the whole process: the descriptor 5 of
// two tables, two files, would be one to it, closed by one thread while another reads it.
constexpr bool kOwnTablesBuilt = false;
#else
constexpr bool kOwnTablesBuilt = true;
#endif

}  // namespace

void SetWorkerTables(WorkerTables tables) { worker_tables.store(tables); }

bool WorkerTablesOfTheirOwn() {
  if (!kOwnTablesBuilt) return false;
  const int handle = DirectoryCopies::OpenHandle();
  if (handle < 0) return false;
  DirectoryCopies::CloseHandle(handle);
  return true;
}

bool WorkersShareTheTable() {
  switch (worker_tables.load()) {
    case WorkerTables::kShared: return true;
    case WorkerTables::kOwnUnreachable: return false;
    case WorkerTables::kOwn: break;
  }
  return !FastPathOn(FastPath::kWorkerTables) || !WorkerTablesOfTheirOwn();
}

DirectoryCopies::DirectoryCopies(bool for_workers) {
  const WorkerTables tables = worker_tables.load();
  copies_fail_ = tables == WorkerTables::kOwnUnreachable;
  if (for_workers && kOwnTablesBuilt && tables == WorkerTables::kOwn &&
      FastPathOn(FastPath::kWorkerTables)) {
    handle_ = OpenHandle();
  }
}

DirectoryCopies::~DirectoryCopies() {
  if (handle_ >= 0) CloseHandle(handle_);
}

WorkerDirectories::WorkerDirectories(const DirectoryCopies& copies)
    : handle_(copies.handle_), copies_fail_(copies.copies_fail_) {
  own_ = handle_ >= 0 && TakeOwnTable(handle_);
  if (own_) NoteFastPath(FastPath::kWorkerTables);
}

WorkerDirectories::~WorkerDirectories() {
  if (fd_ >= 0) CloseCopy(fd_);
}

int WorkerDirectories::FdFor(const DirectoryRef& dir) {
  if (!dir) return AT_FDCWD;
  if (copies_fail_) return kUnreachable;
  if (!own_) return dir->fd();
  // By its serial, which only the directory's own line holds: the reference count beside
  // it changes with every file the walk hands on.
  if (dir->serial() == serial_) return fd_;
  if (fd_ >= 0) CloseCopy(fd_);
  fd_ = CopyOf(handle_, dir->fd());
  serial_ = fd_ >= 0 ? dir->serial() : 0;
  return fd_ >= 0 ? fd_ : kUnreachable;
}

#if !defined(__linux__)
// Elsewhere every worker shares the owner's table.
int DirectoryCopies::OpenHandle() { return -1; }
void DirectoryCopies::CloseHandle(int) {}
bool WorkerDirectories::TakeOwnTable(int) { return false; }
int WorkerDirectories::CopyOf(int, int) { return -1; }
void WorkerDirectories::CloseCopy(int) {}
#endif

}  // namespace vendrel
