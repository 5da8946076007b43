#include "vendrel/pipeline.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "vendrel/config.h"
#include "vendrel/progress.h"
#include "vendrel/safefile.h"
#include "vendrel/logging.h"
#include "vendrel/walk.h"

namespace vendrel {
namespace {

// While the oldest file in flight takes long, the progress line is redrawn this often.
constexpr auto kProgressWait = std::chrono::milliseconds(100);
// How far behind the oldest file TreeScan::ahead looks: a few files' time on the owner is
// more than a wait on memory.
constexpr size_t kLookAhead = 4;

std::atomic<WorkerTables> worker_tables{WorkerTables::kOwn};

#if defined(__SANITIZE_THREAD__)
#define VENDREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VENDREL_TSAN 1
#endif
#endif
#ifdef VENDREL_TSAN
// ThreadSanitizer follows descriptors by number for the whole process: the descriptor 5 of
// two tables, two files, would be one to it, closed by one thread while another reads it.
constexpr bool kOwnTablesBuilt = false;
#else
constexpr bool kOwnTablesBuilt = true;
#endif

// A handle of this process through which a thread with a descriptor table of its own can
// copy descriptors from the process's first table, or -1 when the system refuses any step
// of that (an old kernel, a filter on system calls), or the build does not use them.
int HandleForCopies() {
  if (!kOwnTablesBuilt) return -1;
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (process < 0) return -1;
  const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, process, 0));
  // An empty range: whether close_range is there at all.
  if (copy < 0 || ::close_range(~0U, ~0U, 0) != 0) {
    if (copy >= 0) ::close(copy);
    ::close(process);
    return -1;
  }
  ::close(copy);
  return process;
}

// The walk's directories as one worker reaches them: through a descriptor table of the
// worker's own when it could be made, holding a copy of the last directory it opened a file
// from; otherwise through the table it shares with the owner.
class WorkerDirectories {
 public:
  static constexpr int kUnreachable = -1;

  // `copies_fail`: every directory is unreachable (for tests, also without tables of their
  // own).
  WorkerDirectories(int process_fd, bool copies_fail) : copies_fail_(copies_fail) {
    if (process_fd < 0 || ::unshare(CLONE_FILES) != 0) return;
    own_ = true;
    process_fd_ = process_fd;
    // The new table holds copies of everything open in the process, which would stay open
    // while this thread runs (a lock file among them). Standard input, output and error
    // stay, for reports made on this thread.
    if (process_fd > 3) ::close_range(3, static_cast<unsigned>(process_fd) - 1, 0);
    ::close_range(process_fd >= 3 ? static_cast<unsigned>(process_fd) + 1 : 3, ~0U, 0);
  }
  ~WorkerDirectories() {
    if (fd_ >= 0) ::close(fd_);
  }
  WorkerDirectories(const WorkerDirectories&) = delete;
  WorkerDirectories& operator=(const WorkerDirectories&) = delete;

  // The descriptor to open the entries of `dir` from on this thread (AT_FDCWD for null), or
  // kUnreachable.
  int FdFor(const DirectoryRef& dir) {
    if (!dir) return AT_FDCWD;
    if (copies_fail_) return kUnreachable;
    if (!own_) return dir->fd();
    // The caller's reference keeps `dir` alive, so a live `held_` at the same address is
    // the same directory.
    if (dir.get() == at_ && !held_.expired()) return fd_;
    if (fd_ >= 0) ::close(fd_);
    fd_ = static_cast<int>(::syscall(SYS_pidfd_getfd, process_fd_, dir->fd(), 0));
    at_ = fd_ >= 0 ? dir.get() : nullptr;
    held_ = dir;
    return fd_ >= 0 ? fd_ : kUnreachable;
  }

 private:
  bool own_ = false;
  bool copies_fail_ = false;
  int process_fd_ = -1;
  int fd_ = -1;  // this table's copy of *at_
  const Directory* at_ = nullptr;
  std::weak_ptr<const Directory> held_;
};

}  // namespace

void SetWorkerTables(WorkerTables tables) { worker_tables.store(tables); }

bool WorkerTablesOfTheirOwn() {
  const int handle = HandleForCopies();
  if (handle < 0) return false;
  ::close(handle);
  return true;
}

size_t UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // More CPUs than a cpu_set_t holds, or no answer: the ones online.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<size_t>(online) : 1;
}

namespace {

// VENDREL_THREADS when it is a positive decimal integer (at most kMaxWorkers), else 0.
size_t AskedThreads() {
  const int64_t asked = ParseDecimal(Loadenv("VENDREL_THREADS", ""));
  if (asked <= 0) return 0;
  return asked < static_cast<int64_t>(kMaxWorkers) ? static_cast<size_t>(asked) : kMaxWorkers;
}

}  // namespace

size_t WorkerCount(const std::string& SourcePath) {
  // An explicit choice wins over the guess from the device.
  const size_t asked = AskedThreads();
  if (asked > 0) return asked;
  if (OnRotationalDisk(SourcePath)) return 1;
  const size_t cpus = UsableCpuCount();
  return cpus < kMaxWorkers ? cpus : kMaxWorkers;
}

size_t ThreadCount() {
  const size_t asked = AskedThreads();
  if (asked > 0) return asked;
  const size_t cpus = UsableCpuCount();
  return cpus < kMaxWorkers ? cpus : kMaxWorkers;
}

MeasurePool::MeasurePool(size_t workers, bool digest, bool count,
                         std::atomic<int64_t>* bytes_read, bool owner_measures,
                         FileIdentity exclude, AfterMeasure after)
    : requested_(workers),
      after_(std::move(after)),
      digest_(digest),
      count_(count),
      bytes_read_(bytes_read),
      owner_measures_(owner_measures),
      exclude_(exclude),
      slots_(SlotsFor(workers)) {
  for (size_t i = 0; i < slots_.size(); ++i) slots_[i].job.slot = i;
  const WorkerTables tables = worker_tables.load();
  if (workers > 0 && tables == WorkerTables::kOwn) process_fd_ = HandleForCopies();
  copies_fail_ = tables == WorkerTables::kOwnUnreachable;
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back(&MeasurePool::Work, this, i);
    } catch (const std::system_error&) {
      break;  // go on with the workers there are
    }
  }
}

MeasurePool::~MeasurePool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true);
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
  if (process_fd_ >= 0) ::close(process_fd_);
}

void MeasurePool::Submit(std::string_view path, std::string_view name, EntryLocation where) {
  const uint64_t position = tail_.load(std::memory_order_relaxed);
  Slot& slot = slots_[position % slots_.size()];
  // The slot's last job was taken back, so no worker holds it.
  slot.job.path.assign(path);
  slot.job.name.assign(name);
  slot.job.where = std::move(where);
  slot.done.store(false, std::memory_order_relaxed);
  if (threads_.empty()) {
    MeasureHere(slot);
    tail_.store(position + 1, std::memory_order_relaxed);
    next_.store(position + 1, std::memory_order_relaxed);
    return;
  }
  tail_.store(position + 1);  // publishes the job
  // Waking a thread costs the waker more than a small file costs a worker, and on a tree of
  // small files the owner is the one to spare. So the owner wakes a worker only when none
  // is awake and a few files have gathered; the workers awake wake the others as files
  // pile up, and WaitOldest wakes them for any remainder.
  if (idle_.load() - woken_.load() == threads_.size() &&
      position + 1 - next_.load() >= kWakeBatch) {
    WakeOne();
  }
}

void MeasurePool::WakeIfBehind(uint64_t tail) {
  const size_t idle = idle_.load();
  const size_t woken = woken_.load();
  if (idle <= woken) return;
  const size_t awake = threads_.size() - idle + woken;
  const uint64_t wanted = (tail - next_.load()) / kWakeBatch;
  if (wanted > awake) WakeFor(wanted - awake);
}

MeasurePool::Job* MeasurePool::WaitOldest(std::chrono::milliseconds timeout) {
  Job* job = AwaitOldest(timeout);
  Slot& slot = slots_[head_ % slots_.size()];
  if (job != nullptr && slot.redo) {
    slot.redo = false;
    MeasureHere(slot);
  }
  return job;
}

MeasurePool::Job* MeasurePool::AwaitOldest(std::chrono::milliseconds timeout) {
  Slot& slot = slots_[head_ % slots_.size()];
  if (slot.done.load(std::memory_order_acquire)) return &slot.job;
  uint64_t oldest = head_;
  if (owner_measures_ && next_.compare_exchange_strong(oldest, head_ + 1)) {
    // Not even the oldest file was taken up, so no worker is measuring anything: measuring
    // it here is sooner than waiting for one to wake. Others wake for the files behind it.
    WakeFor(tail_.load(std::memory_order_relaxed) - next_.load());
    MeasureHere(slot);
    return &slot.job;
  }
  if (owner_measures_ && threads_.size() < kOwnerHelpsBelow) {
    // A worker measures the oldest: with few workers, files behind it that none has taken
    // up yet are measured here meanwhile, rather than this thread going to sleep and being
    // woken, which then costs more than a small file. With more, this thread's place is
    // handing files out and taking them back: a large file measured here would hold up
    // the workers.
    uint64_t position;
    while (!slot.done.load(std::memory_order_acquire) && Claim(&position)) {
      MeasureHere(slots_[position % slots_.size()]);
    }
    if (slot.done.load(std::memory_order_acquire)) return &slot.job;
  }
  // Files fewer than would wake a worker may still wait unclaimed, the oldest among them.
  WakeFor(tail_.load(std::memory_order_relaxed) - next_.load());
  std::unique_lock<std::mutex> lock(mu_);
  awaited_.store(head_);
  owner_waiting_.store(true);
  job_done_.wait_for(lock, timeout, [&slot] { return slot.done.load(); });
  owner_waiting_.store(false);
  return slot.done.load() ? &slot.job : nullptr;
}

const MeasurePool::Job* MeasurePool::Measured(size_t ahead) const {
  const uint64_t position = head_ + ahead;
  if (position >= tail_.load(std::memory_order_relaxed)) return nullptr;
  // Once done, the slot stays as it is until the owner has taken it back and reused it.
  const Slot& slot = slots_[position % slots_.size()];
  if (!slot.done.load(std::memory_order_acquire) || slot.redo) return nullptr;
  return &slot.job;
}

void MeasurePool::MeasureHere(Slot& slot) {
  if (!owner_buffer_) {
    owner_buffer_ = std::make_unique<ContentBuffer>();
    owner_buffer_->set_bytes_counter(bytes_read_);
  }
  slot.job.facts =
      MeasureFile(slot.job.where, slot.job.path, digest_, count_, *owner_buffer_, &exclude_);
  if (after_) after_(slot.job, requested_);
  slot.done.store(true, std::memory_order_relaxed);
}

void MeasurePool::WakeFor(uint64_t files) {
  if (files == 0 || idle_.load() == 0) return;
  uint64_t told = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // As many sleepers wake as there are files waiting, no more (the others would only go
    // back to sleep).
    while (told < files && idle_.load() > woken_.load()) {
      ++woken_;
      ++told;
    }
  }
  // Signalled with the lock let go: a worker woken while it is held would block on it at
  // once, and letting it go would cost one more wake-up. Those counted are in wait() (they
  // announce themselves under the lock and keep it until they wait), so none is missed.
  for (uint64_t i = 0; i < told; ++i) work_ready_.notify_one();
}

bool MeasurePool::Claim(uint64_t* position) {
  uint64_t next = next_.load();
  while (next != tail_.load()) {
    if (next_.compare_exchange_weak(next, next + 1)) {
      *position = next;
      return true;
    }
  }
  return false;
}

void MeasurePool::WakeOne() { WakeFor(1); }

void MeasurePool::Work(size_t thread) {
  ContentBuffer buffer;
  buffer.set_bytes_counter(bytes_read_);
  WorkerDirectories directories(process_fd_, copies_fail_);
  while (!stop_.load(std::memory_order_relaxed)) {
    uint64_t position;
    if (!Claim(&position)) {
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      // Announced as idle, look once more: a file handed out meanwhile is either taken up
      // here or seen by the owner with this worker idle (both sides store first and load
      // second, so one of them sees the other). Files left unclaimed get a worker woken
      // for them, or are measured by the owner when it needs them.
      const bool claimed = !stop_.load() && Claim(&position);
      if (!claimed && !stop_.load()) {
        work_ready_.wait(lock);
        if (woken_.load() > 0) --woken_;
      }
      --idle_;
      if (!claimed) continue;
    }
    Slot& slot = slots_[position % slots_.size()];
    // The owner leaves the slot alone until it is marked done, and this worker does not
    // touch it afterwards.
    const int dirfd = directories.FdFor(slot.job.where.dir);
    if (dirfd == WorkerDirectories::kUnreachable) {
      slot.redo = true;  // measured by the owner, through its table
    } else {
      slot.job.facts = MeasureFileAt(dirfd, slot.job.where, slot.job.path, digest_, count_,
                                     buffer, &exclude_);
      if (after_) after_(slot.job, thread);
    }
    slot.done.store(true);
    if (owner_waiting_.load() && awaited_.load() == position) {
      // Through the lock once, so that the owner is either waiting or yet to look at the
      // slot; then signalled with the lock let go, as in WakeFor.
      { std::lock_guard<std::mutex> lock(mu_); }
      job_done_.notify_one();
    }
    // More files waiting than the workers awake will soon take: more join in, all at once
    // after a stall. (Not before the file is measured: the owner may be waiting for it.)
    WakeIfBehind(tail_.load());
  }
}

namespace {

// The walk on a thread of its own, ahead of the thread that owns the scan: entries reach the
// owner in walk order, in batches that go round between the two threads (a batch's texts
// keep their room from round to round). The walk's requests to let directories go (its
// ReleaseFunc) reach the owner in order with the entries, and wait for its answer: so the
// owner has taken up every entry before a request when it answers, as when the walk runs
// on the owner's thread, and the descriptors run out at the same point.
class WalkAhead {
 public:
  struct Item {
    std::string path;
    bool examined = false;  // `info` holds what the walk knows of the entry
    WalkInfo info;
    std::string failure;
  };
  struct Batch {
    std::vector<Item> items;
    size_t used = 0;
    bool release = false;  // after the items, the walk asks for directories to be let go
    bool end = false;      // the walk is over
  };

  // Starts the walk of `root`; false when no thread could be started.
  bool Start(const std::string& root) {
    for (Batch& b : batches_) b.items.resize(kItems);
    try {
      thread_ = std::thread(&WalkAhead::Run, this, root);
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // Stops the walk where it is (when it has not ended) and waits for its thread.
  ~WalkAhead() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_.store(true);
      answered_ = true;  // a request waiting gets no directories let go
    }
    for_walk_.notify_all();
    thread_.join();
  }

  // The next batch in walk order, or null when none comes within `timeout`.
  Batch* Next(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!for_owner_.wait_for(lock, timeout, [this] { return taken_ < published_; })) {
      return nullptr;
    }
    return &batches_[taken_ % kBatches];
  }
  // Waits for the thread, once the last batch is handed back: the files still in flight
  // may bring a fatal report, and a thread that has ended without being joined counts as
  // one left behind.
  void Join() { thread_.join(); }

  // Hands the batch from Next back, its items used (their directories let go), with the
  // answer to its request when it made one.
  void Done(Batch* batch, bool released) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++taken_;
      if (batch->release) {
        released_ = released;
        answered_ = true;
      }
    }
    for_walk_.notify_one();
  }

 private:
  static constexpr size_t kItems = 256;
  static constexpr size_t kBatches = 4;

  void Run(const std::string& root) {
    filling_ = &batches_[0];
    Walk(
        root,
        [this](const std::string& path, const WalkInfo* info, const std::string& failure) {
          Item& item = filling_->items[filling_->used++];
          item.path.assign(path);
          item.examined = info != nullptr;
          if (info != nullptr) {
            item.info.name.assign(info->name);
            item.info.is_directory = info->is_directory;
            item.info.location.dir = info->location.dir;
            item.info.location.name.assign(info->location.name);
            item.info.location.type = info->location.type;
          }
          item.failure.assign(failure);
          if (filling_->used == kItems) Publish(false, false);
        },
        [this] {
          Publish(true, false);
          std::unique_lock<std::mutex> lock(mu_);
          for_walk_.wait(lock, [this] { return answered_; });
          return released_ && !stop_.load();
        },
        &stop_);
    Publish(false, true);
  }

  // Hands the batch being filled to the owner and waits for the next one to be free
  // (the request's answer comes only after the owner has taken the batch, so a request
  // never waits for room and an answer at the same time). After the last batch, the thread
  // waits until the owner has taken it: the owner may end the process on an entry (a fatal
  // report) before it can join the thread.
  void Publish(bool release, bool end) {
    filling_->release = release;
    filling_->end = end;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (release) answered_ = false;
      ++published_;
      for_owner_.notify_one();
      const size_t room = end ? 1 : kBatches;
      for_walk_.wait(lock, [&] { return stop_.load() || published_ - taken_ < room; });
      if (end) return;
    }
    filling_ = &batches_[published_ % kBatches];
    filling_->used = 0;
  }

  Batch batches_[kBatches];
  Batch* filling_ = nullptr;  // the walk's
  std::mutex mu_;
  std::condition_variable for_owner_;  // a batch is published
  std::condition_variable for_walk_;   // a batch is free, or a request answered
  size_t published_ = 0;
  size_t taken_ = 0;
  bool answered_ = true;
  bool released_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

void ScanTree(const std::string& root, const TreeScan& scan) {
  auto fail = [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
    if (!scan.failed) FatalLog(failure);
    scan.failed(path, info != nullptr, failure);
  };
  ProgressLine progress(scan.progress && ProgressLine::StderrIsTerminal());
  // Bytes read so far, for the progress line only; measuring threads add to it as they read.
  std::atomic<int64_t> bytes_read{0};
  std::atomic<int64_t>* const counter = progress.active() ? &bytes_read : nullptr;
  if (progress.active()) progress.CountAhead(root);
  int64_t files_done = 0;
  auto redraw = [&] {
    if (counter != nullptr) progress.Update(files_done, counter->load(std::memory_order_relaxed));
  };
  auto deliver = [&](MeasurePool::Job& job) {
    scan.in_order(job);
    ++files_done;
    redraw();
  };
  if (scan.workers <= 1) {
    ContentBuffer buffer;
    buffer.set_bytes_counter(counter);
    // The line moves on while a large file is read.
    if (counter != nullptr) buffer.set_after_read(redraw);
    MeasurePool::Job job;
    Walk(root, [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
      if (!failure.empty()) return fail(path, info, failure);
      // Directories leave no trace, nor do this program's temporary and lock files.
      if (info->is_directory || IsOwnWorkFile(info->name)) return;
      job.path = path;
      job.name = info->name;
      job.facts = MeasureFile(info->location, path, scan.digest, scan.count, buffer,
                              &scan.exclude);
      if (scan.after_measure) scan.after_measure(job, scan.workers);
      deliver(job);
    });
    return;
  }

  // With a progress line to redraw, this thread leaves all measuring to the workers.
  MeasurePool pool(scan.workers, scan.digest, scan.count, counter, counter == nullptr,
                   scan.exclude, scan.after_measure);
  auto take_oldest = [&] {
    if (scan.ahead) {
      if (const MeasurePool::Job* coming = pool.Measured(kLookAhead)) scan.ahead(*coming);
    }
    MeasurePool::Job* job;
    while ((job = pool.WaitOldest(kProgressWait)) == nullptr) redraw();
    deliver(*job);
    pool.PopOldest();
  };
  // `info` is the walk's (const) or a batch's, whose location the pool takes over.
  auto entry = [&](const std::string& path, auto* info, const std::string& failure) {
    if (!failure.empty()) {
      // Everything before the failure in walk order comes first, with its own reports.
      while (!pool.empty()) take_oldest();
      return fail(path, info, failure);
    }
    if (info->is_directory || IsOwnWorkFile(info->name)) return;
    if (pool.full()) take_oldest();
    pool.Submit(path, info->name, std::move(info->location));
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
  if (!ahead.Start(root)) {
    Walk(root,
         [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
           entry(path, info, failure);
         },
         release);
  } else {
    for (;;) {
      WalkAhead::Batch* batch;
      while ((batch = ahead.Next(kProgressWait)) == nullptr) redraw();
      for (size_t i = 0; i < batch->used; ++i) {
        WalkAhead::Item& item = batch->items[i];
        entry(item.path, item.examined ? &item.info : static_cast<WalkInfo*>(nullptr),
              item.failure);
        // The pool holds the directory of a file it took; the batch must not.
        item.info.location.dir.reset();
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

}  // namespace vendrel
