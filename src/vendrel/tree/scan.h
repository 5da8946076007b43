// The scan of a source tree: the walk with every entry that is not a directory measured (but
// for this program's own temporary and lock files, IsOwnWorkFile, which are passed over), the
// driver of generation and of VERIFY, which must read a tree exactly as generation does. With
// more than one worker the files are measured on a MeasurePool and the walk runs on a thread
// of its own (WalkAhead), ahead of the calling thread, which gets everything in walk order.
// With `progress`, the progress line (progress.h) is drawn while stderr is a terminal.
// Thread-safety: ScanTree runs on the calling thread, which owns the scan, as do `in_order`
// and `hand_out`; `after_measure` and `measure` run on the measuring threads, each call for
// a job of its own. Ownership: the jobs, with
// their payloads, live for the call and go round from file to file (a payload is not reset
// between files).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "vendrel/tree/measure_pool.h"
#include "vendrel/tree/resource.h"
#include "vendrel/tree/walk.h"

namespace vendrel {

// What does not depend on the caller's payload.
struct ScanSettings {
  // <= 1: no thread is started. Fewer are where workers would open files through the walk's
  // descriptor table (worker_tables.h) and the limit of descriptors leaves room for fewer
  // (SharedTableThreads, walk.h).
  size_t workers = 1;
  bool digest = false;
  bool count = false;
  FileIdentity exclude;  // passed to MeasureFile
  // A walk failure goes here once every file before it in walk order has been through
  // in_order (`examined`: false when the entry itself could not be examined); without it a
  // failure ends the process (FatalLog).
  std::function<void(const std::string& path, bool examined, const std::string& failure)>
      failed;
  // With it, only the entries it lets through are walked (walk.h: WalkFilter); it runs on
  // the walk's thread, which may not be the calling one. The progress line then shows no
  // share of the whole.
  WalkFilter filter;
  // The progress line is drawn after every file, while the oldest file in flight takes long,
  // and after every read when one thread reads (the measuring is then left to the workers);
  // it is erased before ScanTree returns.
  bool progress = false;
};

template <typename Payload>
struct TreeScan : ScanSettings {
  using Job = MeasureJob<Payload>;
  // Runs on the thread that measured the job, as MeasurePool's AfterMeasure (with one
  // thread: on the calling thread), `thread` below `workers` + 1; may be empty.
  std::function<void(Job& job, size_t thread)> after_measure;
  // Runs on the calling thread for every file, in walk order.
  std::function<void(Job& job)> in_order;
  // With workers, may be called on the calling thread (once at most, and not for every file)
  // for a file a few places before in_order is, once after_measure has run for it: a hint,
  // to bring into the cache what in_order will need. May be empty.
  std::function<void(const Job& job)> ahead;
  // May be empty. Runs on the calling thread for every file, in walk order, before it is
  // measured (MeasurePool's HandOut).
  std::function<void(Job& job)> hand_out;
  // May be empty; else it measures the job in place of MeasureFile (MeasurePool's Measure).
  std::function<void(Job& job, int dirfd, const EntryLocation& where, ContentBuffer& buffer)>
      measure;
};

namespace scan_internal {

// The scan over the caller's jobs, whatever their payload: `after` and `in_order` get the
// jobs of `jobs` (one with at most one worker, else MeasurePool::SlotsFor(workers)).
struct Hooks {
  MeasurePool::AfterMeasure after = nullptr;
  void (*in_order)(const void* context, MeasuredFile& file) = nullptr;
  void (*ahead)(const void* context, const MeasuredFile& file) = nullptr;
  MeasurePool::HandOut hand_out = nullptr;
  MeasurePool::Measure measure = nullptr;
  const void* context = nullptr;
};
size_t JobsFor(size_t workers);
void Scan(const std::string& root, const ScanSettings& settings,
          const std::vector<MeasuredFile*>& jobs, const Hooks& hooks);

}  // namespace scan_internal

template <typename Payload>
void ScanTree(const std::string& root, const TreeScan<Payload>& scan) {
  using Job = MeasureJob<Payload>;
  // Made once, for the whole scan: no file costs an allocation of its own here.
  std::vector<Job> jobs(scan_internal::JobsFor(scan.workers));
  std::vector<MeasuredFile*> files(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) files[i] = &jobs[i];
  scan_internal::Hooks hooks;
  hooks.context = &scan;
  if (scan.after_measure) {
    hooks.after = [](const void* context, MeasuredFile& file, size_t thread) {
      static_cast<const TreeScan<Payload>*>(context)->after_measure(static_cast<Job&>(file),
                                                                    thread);
    };
  }
  if (scan.hand_out) {
    hooks.hand_out = [](const void* context, MeasuredFile& file) {
      static_cast<const TreeScan<Payload>*>(context)->hand_out(static_cast<Job&>(file));
    };
  }
  if (scan.measure) {
    hooks.measure = [](const void* context, int dirfd, const EntryLocation& where,
                       MeasuredFile& file, ContentBuffer& buffer) {
      static_cast<const TreeScan<Payload>*>(context)->measure(static_cast<Job&>(file), dirfd,
                                                              where, buffer);
    };
  }
  hooks.in_order = [](const void* context, MeasuredFile& file) {
    static_cast<const TreeScan<Payload>*>(context)->in_order(static_cast<Job&>(file));
  };
  if (scan.ahead) {
    hooks.ahead = [](const void* context, const MeasuredFile& file) {
      static_cast<const TreeScan<Payload>*>(context)->ahead(static_cast<const Job&>(file));
    };
  }
  scan_internal::Scan(root, scan, files, hooks);
}

}  // namespace vendrel
