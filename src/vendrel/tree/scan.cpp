#include "vendrel/tree/scan.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "vendrel/base/fast_paths.h"
#include "vendrel/base/fatal.h"
#include "vendrel/base/progress.h"
#include "vendrel/tree/walk.h"
#include "vendrel/tree/walk_ahead.h"
#include "vendrel/base/work_files.h"
#include "vendrel/tree/worker_tables.h"

namespace vendrel {
namespace scan_internal {
namespace {

// While the oldest file in flight takes long, the progress line is redrawn this often.
constexpr auto kProgressWait = std::chrono::milliseconds(100);
// How far behind the oldest file the `ahead` hint looks: a few files' time on the owner is
// more than a wait on memory.
constexpr size_t kLookAhead = 4;

}  // namespace

size_t JobsFor(size_t workers) { return workers <= 1 ? 1 : MeasurePool::SlotsFor(workers); }

// Workers that would open files through the walk's descriptor table hold one open each: no
// more of them than the walk's reserve has room for, so that under a small limit the
// descriptors run out at the walk's count of directories, whatever the threads. (The
// results are the same with any number of them.)
size_t WorkersFor(size_t workers) {
  if (workers <= 1 || workers <= SharedTableThreads() || !WorkersShareTheTable()) return workers;
  return SharedTableThreads();
}

void Scan(const std::string& root, const ScanSettings& settings,
          const std::vector<MeasuredFile*>& jobs, const Hooks& hooks) {
  auto fail = [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
    if (!settings.failed) FatalLog(failure);
    settings.failed(path, info != nullptr, failure);
  };
  ProgressLine progress(settings.progress && ProgressLine::StderrIsTerminal());
  // Bytes read so far, for the progress line only; measuring threads add to it as they read.
  std::atomic<int64_t> bytes_read{0};
  std::atomic<int64_t>* const counter = progress.active() ? &bytes_read : nullptr;
  // The count ahead counts the whole tree: a filtered walk shows what it has done, no share.
  if (progress.active() && !settings.filter) progress.CountAhead(root);
  int64_t files_done = 0;
  auto redraw = [&] {
    if (counter != nullptr) progress.Update(files_done, counter->load(std::memory_order_relaxed));
  };
  auto deliver = [&](MeasuredFile& job) {
    hooks.in_order(hooks.context, job);
    ++files_done;
    redraw();
  };
  const size_t workers = WorkersFor(settings.workers);
  if (workers <= 1) {
    ContentBuffer buffer;
    buffer.set_bytes_counter(counter);
    // The line moves on while a large file is read.
    if (counter != nullptr) buffer.set_after_read(redraw);
    MeasuredFile& job = *jobs.at(0);
    Walk(root, [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
      if (!failure.empty()) return fail(path, info, failure);
      // Directories leave no trace, nor do this program's temporary and lock files.
      if (info->is_directory || IsOwnWorkFile(info->name)) return;
      job.path = path;
      job.name = info->name;
      if (hooks.hand_out != nullptr) hooks.hand_out(hooks.context, job);
      if (hooks.measure != nullptr) {
        const EntryLocation& where = info->location;
        hooks.measure(hooks.context, where.dir ? where.dir->fd() : AT_FDCWD, where, job,
                      buffer);
      } else {
        job.facts = MeasureFile(info->location, path, settings.digest, settings.count, buffer,
                                &settings.exclude);
      }
      if (hooks.after != nullptr) hooks.after(hooks.context, job, workers);
      deliver(job);
    }, nullptr, nullptr, settings.filter);
    return;
  }

  MeasurePool::Settings measuring;
  measuring.workers = workers;
  measuring.digest = settings.digest;
  measuring.count = settings.count;
  measuring.exclude = settings.exclude;
  measuring.bytes_read = counter;
  // With a progress line to redraw, this thread leaves all measuring to the workers.
  measuring.owner_measures = counter == nullptr;
  measuring.after = hooks.after;
  measuring.after_context = hooks.context;
  measuring.hand_out = hooks.hand_out;
  measuring.measure = hooks.measure;
  MeasurePool pool(measuring, jobs);
  auto take_oldest = [&] {
    if (hooks.ahead != nullptr) {
      if (const MeasuredFile* coming = pool.Measured(kLookAhead)) hooks.ahead(hooks.context, *coming);
    }
    MeasuredFile* job;
    while ((job = pool.WaitOldest(kProgressWait)) == nullptr) redraw();
    deliver(*job);
    pool.PopOldest();
  };
  // `info` is the walk's or a batch's.
  auto entry = [&](const std::string& path, auto* info, const std::string& failure) {
    if (!failure.empty()) {
      // Everything before the failure in walk order comes first, with its own reports.
      while (!pool.empty()) take_oldest();
      return fail(path, info, failure);
    }
    if (info->is_directory || IsOwnWorkFile(info->name)) return;
    if (pool.full()) take_oldest();
    pool.Submit(path, info->name, info->location);
  };
  auto release = [&] {
    // Files in flight hold their directories open; taken back, they let them go.
    if (pool.empty()) return false;
    take_oldest();
    return true;
  };
  // Listing directories and making paths would otherwise take a third of this thread's time
  // on a tree of small files: the walk runs ahead on a thread of its own.
  WalkAhead ahead;
  if (!FastPathOn(FastPath::kWalkThread) || !ahead.Start(root, settings.filter)) {
    Walk(root,
         [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
           entry(path, info, failure);
         },
         release, nullptr, settings.filter);
  } else {
    NoteFastPath(FastPath::kWalkThread);
    for (;;) {
      WalkAhead::Batch* batch;
      // The next batch may keep this thread waiting: the workers go on meanwhile.
      pool.Publish();
      while ((batch = ahead.Next(kProgressWait)) == nullptr) redraw();
      for (size_t i = 0; i < batch->used; ++i) {
        WalkAhead::Item& item = batch->items[i];
        entry(item.path, item.examined ? &item.info : static_cast<WalkInfo*>(nullptr),
              item.failure);
      }
      const bool released = batch->release && release();
      const bool end = batch->end;
      ahead.Done(batch, released);
      if (end) break;
    }
    ahead.Join();
  }
  while (!pool.empty()) take_oldest();
}

}  // namespace scan_internal
}  // namespace vendrel
