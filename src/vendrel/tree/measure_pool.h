// Measuring files on a fixed pool of worker threads: the owning thread hands files out in
// walk order and takes them back, measured, in that same order, so everything it does with
// them (and every report) happens exactly as with one thread. At most SlotsFor(workers)
// files are in flight, each in a job of the caller's that goes round from file to file.
// Thread-safety: only the owning thread calls the members; a worker touches only its own
// buffer and the job it measures, until it marks the job done. Handing out a file and
// taking it back cost the owner no lock while the workers keep up; a mutex and condition
// variables serve only to sleep and wake. Workers that run out of files sleep, and only as
// many are woken as the files waiting need; when not even the oldest file has been taken
// up, the owner may measure it itself rather than wait for a worker to wake, and with few
// workers it measures files not yet taken up while a worker measures the oldest.
// Ownership: the jobs are the caller's and must outlive the pool; the pool keeps a job's
// directory open from Submit to PopOldest, one reference for each run of files handed out
// one after another from one directory (a job's own `where.dir` does not own it). Destroying the pool stops the workers after the
// file each is measuring; files not yet taken back are dropped.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/tree/resource.h"
#include "vendrel/base/thread_start.h"
#include "vendrel/tree/walk.h"
#include "vendrel/tree/worker_tables.h"

namespace vendrel {

// Files in flight per worker. Results are taken back in walk order, so while the oldest
// file is a large one, the other workers can only go on with the files behind it: with
// sizes spread from bytes to megabytes, four per worker left them idle half the time and
// sixteen keep them busy. On a tree of small files a worker that stalls (a slow read, its
// CPU taken away by the host) holds up the hand-back the same way, and the owner then sleeps
// and must be woken; room for many files per worker lets the others go on meanwhile.
inline constexpr size_t kFilesPerWorker = 256;
// Files in flight in all, whatever the workers: a file in flight costs a few hundred bytes
// and its caller's payload. Beyond 16 workers each has fewer than kFilesPerWorker.
inline constexpr size_t kFilesInFlight = 4096;
// Files waiting unclaimed per worker awake; more wake when more files wait.
inline constexpr size_t kWakeBatch = 4;
// With fewer workers than this, an owner that may measure files measures those not yet taken
// up while it waits for the oldest.
inline constexpr size_t kOwnerHelpsBelow = 4;

// One file in flight: what the owner handed out, and the facts measured.
struct MeasuredFile {
  std::string path;
  std::string name;
  // Where MeasureFile opens it. Its `dir` does not own the directory: the pool holds it
  // open until the job is taken back.
  EntryLocation where;
  FileFacts facts;
};

// A job with what the caller makes of the file on the measuring thread, kept with the job
// from file to file (so its room is reused).
template <typename Payload>
struct MeasureJob : MeasuredFile {
  Payload payload;
};

class MeasurePool {
 public:
  // Runs on the thread that measured `file`, right after MeasureFile, before the owner sees
  // it. `thread` numbers that thread: below `workers` for a worker, `workers` for the owner,
  // so a caller can keep one state per thread in an array of workers + 1. What it stores in
  // the caller's job the owner may read once WaitOldest has returned the job.
  using AfterMeasure = void (*)(const void* context, MeasuredFile& file, size_t thread);
  // Runs on the owner in Submit, in walk order, once the job holds the file's path, name and
  // location, before any thread measures it.
  using HandOut = void (*)(const void* context, MeasuredFile& file);
  // Measures `file` in place of MeasureFileAt (setting file.facts), on the measuring thread;
  // `dirfd` is that thread's descriptor of file.where.dir (AT_FDCWD where it is null).
  using Measure = void (*)(const void* context, int dirfd, const EntryLocation& where,
                           MeasuredFile& file, ContentBuffer& buffer);

  struct Settings {
    size_t workers = 1;  // threads to start (at least 1)
    // Passed to MeasureFile.
    bool digest = false;
    bool count = false;
    FileIdentity exclude;
    std::atomic<int64_t>* bytes_read = nullptr;  // every read adds its bytes, when not null
    // WaitOldest may measure a file that no worker has taken up on the calling thread (which
    // then cannot do anything else until it is done, such as redraw a progress line).
    bool owner_measures = true;
    AfterMeasure after = nullptr;  // may be null
    const void* after_context = nullptr;  // passed to after, hand_out and measure
    HandOut hand_out = nullptr;  // may be null
    Measure measure = nullptr;   // null: MeasureFileAt with the settings above
  };

  // The number of files in flight at most.
  static size_t SlotsFor(size_t workers) {
    return std::min((workers == 0 ? 1 : workers) * kFilesPerWorker, kFilesInFlight);
  }

  // Starts the workers, with the SlotsFor(settings.workers) jobs of `jobs` going round. Each
  // worker's buffer is made here, before its thread starts: the pool goes on with the
  // workers that got a buffer and a thread, and when there are none, Submit measures on the
  // calling thread. (Made by the workers themselves, under an address-space limit which of
  // them got a buffer would depend on the order in which they ran.)
  // Workers open files through descriptor tables of their own (worker_tables.h): a file
  // whose directory a worker cannot reach is measured on the calling thread when WaitOldest
  // returns it.
  MeasurePool(const Settings& settings, std::vector<MeasuredFile*> jobs);
  ~MeasurePool();
  MeasurePool(const MeasurePool&) = delete;
  MeasurePool& operator=(const MeasurePool&) = delete;

  size_t workers() const { return threads_.size(); }
  bool empty() const { return head_ == handed_; }
  bool full() const { return handed_ - head_ == slots_.size(); }

  // Hands out a file after all those handed out before. Requires !full(). The texts are
  // copied into room the job keeps from file to file. With the switch publish_in_batches
  // (fast_paths.h) on, the workers see the files kPublishEvery at a time (Publish).
  void Submit(std::string_view path, std::string_view name, const EntryLocation& where);
  // Lets the workers see every file submitted: for the owner to call before it waits for
  // anything but the pool (which publishes by itself before it waits).
  void Publish();
  // The job of the oldest file not yet taken back, once it is measured; null when that takes
  // longer than `timeout`. Requires !empty(). The job stays the owner's until PopOldest.
  MeasuredFile* WaitOldest(std::chrono::milliseconds timeout);
  // The job `ahead` places behind the oldest, when it is handed out and its worker is done
  // with it, else null: for the owner to prepare for it while it takes back those before.
  const MeasuredFile* Measured(size_t ahead) const;
  // Drops the oldest file, whose facts the owner has used, and its hold on its directory.
  void PopOldest();

 private:
  // A line of its own for each slot: the workers marking neighbouring slots done, and the
  // owner filling the next, would otherwise take the line from one another.
  struct alignas(64) Slot {
    MeasuredFile* job = nullptr;
    std::atomic<bool> done{false};
    bool redo = false;  // set before done: the worker could not reach the file's directory
  };

  // WaitOldest without measuring a file a worker handed back unmeasured.
  MeasuredFile* AwaitOldest(std::chrono::milliseconds timeout);

  // Takes up the next file handed out, if there is one.
  bool Claim(uint64_t* position);
  // Wakes as many sleeping workers as there are `files` (fewer when fewer sleep). Under mu_,
  // idle_ counts exactly the workers in wait(), and woken_ never exceeds it nor the number
  // of those already told to wake: so while woken_ is not zero, a worker is on its way.
  void WakeFor(uint64_t files);
  // Wakes workers until there is one awake for every kWakeBatch files waiting unclaimed
  // (`tail` is tail_ as the caller last saw it).
  void WakeIfBehind(uint64_t tail);
  // Measures the job of `slot` on the owner's thread.
  void MeasureHere(Slot& slot);
  void Work(size_t thread, ContentBuffer& buffer);

  // Files submitted are published to the workers this many at a time: each publication is
  // a write to a line every worker looking for work reads, so one for each file would cost
  // the owner a transfer of that line per file.
  static constexpr uint64_t kPublishEvery = 8;

  const Settings settings_;
  const uint64_t publish_every_;
  bool batched_any_ = false;  // some publication held more than one file
  std::vector<Slot> slots_;
  ContentBuffer owner_buffer_;
  // The directories of the files in flight, one reference for each run of files from one
  // directory, oldest first: a reference taken or dropped for every file would be a write,
  // for every file, to a line the walk writes for every file too.
  struct Run {
    DirectoryRef dir;
    uint64_t end = 0;  // the position after the run's last file
  };
  std::vector<Run> runs_;  // a ring, as large as slots_
  uint64_t first_run_ = 0;
  uint64_t runs_end_ = 0;
  // Positions count the files handed out since the start; a file's slot is position % size.
  uint64_t head_ = 0;                 // the oldest not taken back; the owner's alone
  uint64_t handed_ = 0;               // the next to submit; the owner's alone
  // In lines apart by who writes them: the owner (tail_), every worker claiming a file
  // (next_), a worker going to sleep or waking (idle_, woken_), the owner going to wait; on
  // one line, each claim would take from the owner the line it publishes through.
  alignas(64) std::atomic<uint64_t> tail_{0};  // the next to publish; written by the owner
  alignas(64) std::atomic<uint64_t> next_{0};  // the next for a worker to take up
  alignas(64) std::atomic<size_t> idle_{0};    // workers asleep or about to sleep
  std::atomic<size_t> woken_{0};      // of those, the ones told to wake that have not yet run
  alignas(64) std::atomic<bool> owner_waiting_{false};
  std::atomic<uint64_t> awaited_{0};  // the position the owner waits for, while it waits
  std::atomic<bool> stop_{false};
  alignas(64) DirectoryCopies copies_;           // what workers reach the walk's directories through

  // Sleeping and waking only; every decision is made on the atomics above, and each side
  // looks again after announcing that it will sleep (the owner after a barrier), so no
  // wake-up is lost when the owner waits.
  std::mutex mu_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::vector<std::unique_ptr<ContentBuffer>> buffers_;  // one for each thread started
  std::vector<Thread> threads_;
};

}  // namespace vendrel
