#include "vendrel/tree/measure_pool.h"

#include <fcntl.h>

#include <utility>

#include "vendrel/base/fast_paths.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/formats/threads.h"

namespace vendrel {

// Even with the most workers, each has the sixteen files in flight that keep it busy.
static_assert(kFilesInFlight / kMaxWorkers >= 16);

MeasurePool::MeasurePool(const Settings& settings, std::vector<MeasuredFile*> jobs)
    : settings_(settings),
      publish_every_(FastPathOn(FastPath::kPublishInBatches) ? kPublishEvery : 1),
      slots_(SlotsFor(settings.workers)),
      runs_(slots_.size()),
      copies_(settings.workers > 0) {
  for (size_t i = 0; i < slots_.size(); ++i) slots_[i].job = jobs.at(i);
  owner_buffer_.set_bytes_counter(settings_.bytes_read);
  buffers_.reserve(settings.workers);
  threads_.reserve(settings.workers);
  for (size_t i = 0; i < settings.workers; ++i) {
    std::unique_ptr<ContentBuffer> buffer;
    if (!TryAllocating([&buffer] { buffer = std::make_unique<ContentBuffer>(); })) break;
    buffer->set_bytes_counter(settings_.bytes_read);
    ContentBuffer* const own = buffer.get();
    if (!threads_.emplace_back().Start([this, i, own] { Work(i, *own); })) {
      threads_.pop_back();
      break;  // go on with the workers there are
    }
    buffers_.push_back(std::move(buffer));
  }
}

MeasurePool::~MeasurePool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true);
  }
  work_ready_.notify_all();
  for (Thread& t : threads_) t.Join();
  if (batched_any_) NoteFastPath(FastPath::kPublishInBatches);
}

void MeasurePool::Submit(std::string_view path, std::string_view name,
                         const EntryLocation& where) {
  const uint64_t position = handed_;
  Slot& slot = slots_[position % slots_.size()];
  // The slot's last job was taken back, so no worker holds it.
  AssignPath(&slot.job->path, path);
  slot.job->name.assign(name);
  const Directory* const dir = where.dir.get();
  if (dir != nullptr) {
    if (runs_end_ == first_run_ || runs_[(runs_end_ - 1) % runs_.size()].dir.get() != dir) {
      // There are never more runs than files in flight.
      runs_[runs_end_++ % runs_.size()].dir = where.dir;
    }
    runs_[(runs_end_ - 1) % runs_.size()].end = position + 1;
  }
  // Pointing at the directory without a share in it (the aliasing constructor, with no
  // owner): copied and dropped, it counts nothing.
  slot.job->where.dir = DirectoryRef(DirectoryRef(), dir);
  slot.job->where.name.assign(where.name);
  slot.job->where.type = where.type;
  if (settings_.hand_out != nullptr) settings_.hand_out(settings_.after_context, *slot.job);
  slot.done.store(false, std::memory_order_relaxed);
  handed_ = position + 1;
  if (threads_.empty()) {
    MeasureHere(slot);
    tail_.store(handed_, std::memory_order_relaxed);
    next_.store(handed_, std::memory_order_relaxed);
    return;
  }
  if (handed_ - tail_.load(std::memory_order_relaxed) >= publish_every_) Publish();
}

void MeasurePool::Publish() {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == handed_) return;
  if (handed_ - tail > 1) batched_any_ = true;
  // Publishes the jobs. Without a full barrier (which would hold this thread until every
  // store before it reached the workers' caches, on every publication): so a worker going
  // to sleep at this moment may be missed below, and its files wait for an awake worker or
  // for the owner's next wait on the pool (AwaitOldest, which counts the sleepers after a
  // barrier and wakes them for every file unclaimed): a delay, never a file lost.
  tail_.store(handed_, std::memory_order_release);
  // Waking a thread costs the waker more than a small file costs a worker, and on a tree of
  // small files the owner is the one to spare. So the owner wakes a worker only when none
  // is awake and a few files have gathered; the workers awake wake the others as files
  // pile up, and WaitOldest wakes them for any remainder.
  if (idle_.load() - woken_.load() == threads_.size() && handed_ - next_.load() >= kWakeBatch) {
    WakeFor(1);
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

MeasuredFile* MeasurePool::WaitOldest(std::chrono::milliseconds timeout) {
  MeasuredFile* job = AwaitOldest(timeout);
  Slot& slot = slots_[head_ % slots_.size()];
  if (job != nullptr && slot.redo) {
    slot.redo = false;
    MeasureHere(slot);
  }
  return job;
}

MeasuredFile* MeasurePool::AwaitOldest(std::chrono::milliseconds timeout) {
  Slot& slot = slots_[head_ % slots_.size()];
  if (slot.done.load(std::memory_order_acquire)) return slot.job;
  // Before the oldest is measured here: workers take up only files published, and the
  // owner's claim below must not pass the published ones. Then the sleepers are counted
  // after every publication is seen, as the workers count themselves before they look.
  Publish();
  // A full barrier, ordered with the workers' count of themselves: a read-modify-write of
  // that count, which the thread checker follows (a fence it does not).
  idle_.fetch_add(0, std::memory_order_seq_cst);
  uint64_t oldest = head_;
  if (settings_.owner_measures && next_.compare_exchange_strong(oldest, head_ + 1)) {
    // Not even the oldest file was taken up, so no worker is measuring anything: measuring
    // it here is sooner than waiting for one to wake. Others wake for the files behind it.
    WakeFor(tail_.load(std::memory_order_relaxed) - next_.load());
    MeasureHere(slot);
    return slot.job;
  }
  if (settings_.owner_measures && threads_.size() < kOwnerHelpsBelow) {
    // A worker measures the oldest: with few workers, files behind it that none has taken
    // up yet are measured here meanwhile, rather than this thread going to sleep and being
    // woken, which then costs more than a small file. With more, this thread's place is
    // handing files out and taking them back: a large file measured here would hold up
    // the workers.
    uint64_t position;
    while (!slot.done.load(std::memory_order_acquire) && Claim(&position)) {
      MeasureHere(slots_[position % slots_.size()]);
    }
    if (slot.done.load(std::memory_order_acquire)) return slot.job;
  }
  // Files fewer than would wake a worker may still wait unclaimed, the oldest among them.
  WakeFor(tail_.load(std::memory_order_relaxed) - next_.load());
  std::unique_lock<std::mutex> lock(mu_);
  awaited_.store(head_);
  owner_waiting_.store(true);
  job_done_.wait_for(lock, timeout, [&slot] { return slot.done.load(); });
  owner_waiting_.store(false);
  return slot.done.load() ? slot.job : nullptr;
}

void MeasurePool::PopOldest() {
  slots_[head_++ % slots_.size()].job->where.dir = nullptr;
  if (first_run_ != runs_end_ && runs_[first_run_ % runs_.size()].end == head_) {
    runs_[first_run_++ % runs_.size()].dir = nullptr;
  }
}

const MeasuredFile* MeasurePool::Measured(size_t ahead) const {
  const uint64_t position = head_ + ahead;
  if (position >= handed_) return nullptr;
  // Once done, the slot stays as it is until the owner has taken it back and reused it.
  const Slot& slot = slots_[position % slots_.size()];
  if (!slot.done.load(std::memory_order_acquire) || slot.redo) return nullptr;
  return slot.job;
}

void MeasurePool::MeasureHere(Slot& slot) {
  MeasuredFile& job = *slot.job;
  if (settings_.measure != nullptr) {
    settings_.measure(settings_.after_context, job.where.dir ? job.where.dir->fd() : AT_FDCWD,
                      job.where, job, owner_buffer_);
  } else {
    job.facts = MeasureFile(job.where, job.path, settings_.digest, settings_.count,
                            owner_buffer_, &settings_.exclude);
  }
  if (settings_.after != nullptr) settings_.after(settings_.after_context, job, settings_.workers);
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

void MeasurePool::Work(size_t thread, ContentBuffer& buffer) {
  WorkerDirectories directories(copies_);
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
    MeasuredFile& job = *slot.job;
    // The owner leaves the job alone until the slot is marked done, and this worker does not
    // touch it afterwards.
    const int dirfd = directories.FdFor(job.where.dir);
    if (dirfd == WorkerDirectories::kUnreachable) {
      slot.redo = true;  // measured by the owner, through its table
    } else {
      if (settings_.measure != nullptr) {
        settings_.measure(settings_.after_context, dirfd, job.where, job, buffer);
      } else {
        job.facts = MeasureFileAt(dirfd, job.where, job.path, settings_.digest,
                                  settings_.count, buffer, &settings_.exclude);
      }
      if (settings_.after != nullptr) settings_.after(settings_.after_context, job, thread);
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

}  // namespace vendrel
