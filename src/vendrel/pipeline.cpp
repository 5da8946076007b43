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

// A handle of this process through which a thread with a descriptor table of its own can
// copy descriptors from the process's first table, or -1 when the system refuses any step
// of that (an old kernel, a filter on system calls).
int HandleForCopies() {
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

  WorkerDirectories(int process_fd, bool copies_fail) {
    if (process_fd < 0 || ::unshare(CLONE_FILES) != 0) return;
    own_ = true;
    process_fd_ = process_fd;
    copies_fail_ = copies_fail;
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
    if (!own_) return dir->fd();
    // The caller's reference keeps `dir` alive, so a live `held_` at the same address is
    // the same directory.
    if (dir.get() == at_ && !held_.expired()) return fd_;
    if (fd_ >= 0) ::close(fd_);
    fd_ = copies_fail_ ? -1
                       : static_cast<int>(::syscall(SYS_pidfd_getfd, process_fd_, dir->fd(), 0));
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
  if (workers > 0 && tables != WorkerTables::kShared) process_fd_ = HandleForCopies();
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

void MeasurePool::Submit(std::string path, std::string name, EntryLocation where) {
  const uint64_t position = tail_.load(std::memory_order_relaxed);
  Slot& slot = slots_[position % slots_.size()];
  // The slot's last job was taken back, so no worker holds it.
  slot.job.path = std::move(path);
  slot.job.name = std::move(name);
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
  Walk(root, [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
    if (!failure.empty()) {
      // Everything before the failure in walk order comes first, with its own reports.
      while (!pool.empty()) take_oldest();
      return fail(path, info, failure);
    }
    if (info->is_directory || IsOwnWorkFile(info->name)) return;
    if (pool.full()) take_oldest();
    pool.Submit(path, info->name, info->location);
  }, /*release=*/[&] {
    // Files in flight hold their directories open; taken back, they let them go.
    if (pool.empty()) return false;
    take_oldest();
    return true;
  });
  while (!pool.empty()) take_oldest();
}

}  // namespace vendrel
