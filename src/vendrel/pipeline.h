// Measuring files on a fixed pool of worker threads: the owning thread hands files out in
// walk order and takes their facts back in that same order, so everything it does with them
// (and every report) happens exactly as with one thread. At most a fixed number of files are
// in flight; workers touch only their own buffer and the slot of the file they measure.
// Also the choice of the pool's size for a source tree.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vendrel/disk.h"
#include "vendrel/resource.h"

namespace vendrel {

// More workers than this are never started, whatever VENDREL_THREADS says.
inline constexpr size_t kMaxWorkers = 256;
// Files in flight per worker. Results are taken back in walk order, so while the oldest
// file is a large one, the other workers can only go on with the files behind it: with
// sizes spread from bytes to megabytes, four per worker left them idle half the time and
// sixteen keep them busy. On a tree of small files a worker that stalls (a slow read, its
// CPU taken away by the host) holds up the hand-back the same way, and the owner then sleeps
// and must be woken; room for many files per worker lets the others go on meanwhile. A file
// in flight costs a few hundred bytes, so beyond kFilesInFlight in all each worker has the
// fewest.
inline constexpr size_t kFilesPerWorker = 256;
inline constexpr size_t kFewestPerWorker = 16;
inline constexpr size_t kFilesInFlight = 4096;
// Files waiting unclaimed per worker awake; more wake when more files wait.
inline constexpr size_t kWakeBatch = 4;
// With fewer workers than this, an owner that may measure files measures those not yet taken
// up while it waits for the oldest.
inline constexpr size_t kOwnerHelpsBelow = 4;

// The number of workers for describing the tree at `SourcePath`: VENDREL_THREADS (read with
// Loadenv) when it is a positive decimal integer, at most kMaxWorkers; otherwise 1 when the
// source lies on a physical rotating disk (OnRotationalDisk); otherwise
// the number of CPUs this process may run on. 1 means no worker threads at all.
size_t WorkerCount(const std::string& SourcePath);

// The number of threads for work on data in memory (reading and writing a definition):
// VENDREL_THREADS as for WorkerCount, otherwise the number of CPUs this process may run on.
size_t ThreadCount();

// The CPUs in this process's affinity mask (at least 1).
size_t UsableCpuCount();

// A ring of slots between one owning thread and a fixed pool of workers. Only the owning
// thread calls the members. Handing out a file and taking it back cost the owner no lock
// while the workers keep up; a mutex and condition variables serve only to sleep and wake.
// Workers that run out of files sleep, and only as many are woken as the files waiting
// need; when not even the oldest file has been taken up, the owner may measure it itself
// rather than wait for a worker to wake, and with few workers it measures files not yet
// taken up while a worker measures the oldest. Destroying
// the pool stops the workers after the file each is measuring; files not yet taken back are
// dropped.
// How workers reach the directories they open files from. By default each has a descriptor
// table of its own, where the system allows it (see MeasurePool). Tests choose the others:
// the table all threads share, or tables of their own in which no directory can be reached,
// so that every file goes back to the owner (as one does when a copy cannot be made).
enum class WorkerTables { kOwn, kShared, kOwnUnreachable };
void SetWorkerTables(WorkerTables tables);
// Whether workers asked for tables of their own get them here (the system allows it, and the
// build is not one for ThreadSanitizer); where not, they share the owner's.
bool WorkerTablesOfTheirOwn();

class MeasurePool {
 public:
  // One file in flight: what the owner handed out, and the facts a worker measured.
  struct Job {
    std::string path;
    std::string name;
    EntryLocation where;  // where MeasureFile opens it; keeps its directory open
    FileFacts facts;
    size_t slot = 0;  // below SlotsFor(workers), the same until the job is taken back
  };
  // Runs on the thread that measured `job`, right after MeasureFile, before the owner sees
  // the job. `thread` numbers that thread: below `workers` for a worker, `workers` for the
  // owner, so a caller can keep one state per thread in an array of workers + 1. Whatever
  // it stores per job in an array of SlotsFor(workers), by `job.slot`, the owner may read
  // once WaitOldest has returned the job.
  using AfterMeasure = std::function<void(Job& job, size_t thread)>;

  // The number of jobs in flight at most, each in its own slot.
  static size_t SlotsFor(size_t workers) {
    const size_t w = workers == 0 ? 1 : workers;
    return std::max(w * kFewestPerWorker, std::min(w * kFilesPerWorker, kFilesInFlight));
  }

  // Starts `workers` threads (at least 1) with room for SlotsFor(workers) files in flight.
  // `digest`, `count` and `exclude` are passed to MeasureFile; every read adds its bytes to
  // `*bytes_read` when that is not null. `owner_measures`: WaitOldest may measure a file
  // that no worker has taken up on the calling thread (which then cannot do anything else
  // until it is done, such as redraw a progress line). When no thread can be started,
  // Submit measures on the calling thread. `after` (may be empty) follows every MeasureFile.
  // Workers open files through descriptor tables of their own (WorkerTables): in a table
  // shared by every thread, each open and close takes the table's lock, and with a small
  // file measured every few microseconds on every CPU, workers and owner spent a tenth of
  // their time waiting for it. A worker copies the descriptor of a file's directory from the
  // owner's table, once for each run of files of one directory; a file whose directory it
  // cannot copy is measured on the calling thread when WaitOldest returns it.
  MeasurePool(size_t workers, bool digest, bool count, std::atomic<int64_t>* bytes_read,
              bool owner_measures, FileIdentity exclude = {}, AfterMeasure after = nullptr);
  ~MeasurePool();
  MeasurePool(const MeasurePool&) = delete;
  MeasurePool& operator=(const MeasurePool&) = delete;

  size_t workers() const { return threads_.size(); }
  bool empty() const { return head_ == tail_.load(std::memory_order_relaxed); }
  bool full() const { return tail_.load(std::memory_order_relaxed) - head_ == slots_.size(); }

  // Hands out a file after all those handed out before. Requires !full(). The texts are
  // copied into room the slot keeps from job to job.
  void Submit(std::string_view path, std::string_view name, EntryLocation where);
  // The oldest file not yet taken back, once it is measured; null when that takes longer
  // than `timeout`. Requires !empty(). The job stays valid until PopOldest.
  Job* WaitOldest(std::chrono::milliseconds timeout);
  // The job `ahead` places behind the oldest, when it is handed out and its worker is done
  // with it, else null: for the owner to prepare for it while it takes back those before.
  const Job* Measured(size_t ahead) const;
  // Drops the oldest job, whose facts the owner has used, and its hold on its directory.
  void PopOldest() { slots_[head_++ % slots_.size()].job.where.dir.reset(); }

 private:
  struct Slot {
    Job job;
    std::atomic<bool> done{false};
    bool redo = false;  // set before done: the worker could not reach the file's directory
  };

  // WaitOldest without measuring a file a worker handed back unmeasured.
  Job* AwaitOldest(std::chrono::milliseconds timeout);

  // Takes up the next file handed out, if there is one.
  bool Claim(uint64_t* position);
  // Wakes one sleeping worker, or as many as there are `files` (fewer when fewer sleep).
  // Under mu_, idle_ counts exactly the workers in wait(), and woken_ never exceeds it nor
  // the number of those already told to wake: so while woken_ is not zero, a worker is on
  // its way.
  void WakeOne();
  void WakeFor(uint64_t files);
  // Wakes workers until there is one awake for every kWakeBatch files waiting unclaimed
  // (`tail` is tail_ as the caller last saw it).
  void WakeIfBehind(uint64_t tail);
  // Measures the job of `slot` on the owner's thread.
  void MeasureHere(Slot& slot);
  void Work(size_t thread);

  const size_t requested_;  // the workers asked for; the owner's thread number
  const AfterMeasure after_;
  const bool digest_;
  const bool count_;
  std::atomic<int64_t>* const bytes_read_;
  const bool owner_measures_;
  const FileIdentity exclude_;
  std::vector<Slot> slots_;
  std::unique_ptr<ContentBuffer> owner_buffer_;  // made when the owner first measures
  // Positions count the files handed out since the start; a file's slot is position % size.
  uint64_t head_ = 0;                 // the oldest not taken back; the owner's alone
  std::atomic<uint64_t> tail_{0};     // the next to hand out; written by the owner
  std::atomic<uint64_t> next_{0};     // the next for a worker to take up
  std::atomic<size_t> idle_{0};       // workers asleep or about to sleep
  std::atomic<size_t> woken_{0};      // of those, the ones told to wake that have not yet run
  std::atomic<bool> owner_waiting_{false};
  std::atomic<uint64_t> awaited_{0};  // the position the owner waits for, while it waits
  std::atomic<bool> stop_{false};
  // A handle of this process that workers copy the walk's directories through, or -1 when
  // they share the table of descriptors with the owner.
  int process_fd_ = -1;
  bool copies_fail_ = false;  // WorkerTables::kOwnUnreachable

  // Sleeping and waking only; every decision is made on the atomics above, and each side
  // looks again after announcing that it will sleep, so no wake-up is lost.
  std::mutex mu_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::vector<std::thread> threads_;
};

// The walk of a source tree with every entry that is not a directory measured (but for this
// program's own temporary and lock files, IsOwnWorkFile, which are passed over), the driver
// of generation and of VERIFY, which must read a tree exactly as generation does.
// `after_measure` runs on the measuring thread as MeasurePool's AfterMeasure (with one
// thread: on the calling thread, thread number `workers`); `in_order` runs on the calling
// thread for every file in walk order. A walk failure goes to `failed` once every file before
// it in walk order has been through `in_order` (`examined`: false when the entry itself could
// not be examined); without `failed` it ends the process (FatalLog). With `workers` <= 1 no
// thread is started; otherwise the walk itself also runs on a thread of its own, ahead of the
// calling thread, which gets its entries in walk order. With `progress`, a progress line is drawn while stderr is a terminal:
// after every file, while the oldest file in flight takes long, and after every read when one
// thread reads (the measuring is then left to the workers); it is erased before ScanTree
// returns.
struct TreeScan {
  size_t workers = 1;
  bool digest = false;
  bool count = false;
  MeasurePool::AfterMeasure after_measure;
  std::function<void(MeasurePool::Job& job)> in_order;
  // With workers, may be called on the calling thread (once at most, and not for every file)
  // for a file a few places before in_order is, once after_measure has run for it: a hint,
  // to bring into the cache what in_order will need.
  std::function<void(const MeasurePool::Job& job)> ahead;
  FileIdentity exclude;  // as for MeasurePool
  std::function<void(const std::string& path, bool examined, const std::string& failure)>
      failed;
  bool progress = false;
};
void ScanTree(const std::string& root, const TreeScan& scan);

}  // namespace vendrel
