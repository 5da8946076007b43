#include "vendrel/base/ordered.h"

#include <utility>

namespace vendrel {

bool RunOrdered(size_t n, size_t threads, size_t window, const std::function<void(size_t)>& make,
                const std::function<bool(size_t)>& use) {
  if (window == 0) window = 1;
  auto serial = [&](size_t from) {
    for (size_t i = from; i < n; ++i) {
      make(i);
      if (!use(i)) return false;
    }
    return true;
  };
  if (threads <= 1 || n <= 1) return serial(0);

  std::mutex mu;
  std::condition_variable made;   // a piece was made
  std::condition_variable room;   // the window moved, or the run stops
  std::vector<char> done(n, 0);   // under mu
  size_t next = 0;                // the next piece to start; under mu
  size_t in_use = 0;              // the piece the caller waits for or uses; under mu
  bool stop = false;              // under mu

  // Wake-ups are kept to those that can do something: the caller is woken only for the piece
  // it waits for, and one worker for each place the window moves by (each waking costs the
  // waker a system call, and with many threads waking them all took longer than the work).
  auto work = [&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      room.wait(lock, [&] { return stop || next >= n || next < in_use + window; });
      if (stop || next >= n) return;
      const size_t i = next++;
      lock.unlock();
      make(i);
      lock.lock();
      done[i] = 1;
      if (i == in_use) {
        lock.unlock();
        made.notify_one();
        lock.lock();
      }
    }
  };
  std::vector<Thread> pool;
  pool.reserve(threads < n ? threads : n);
  for (size_t t = 0; t < threads && t < n; ++t) {
    if (!pool.emplace_back().Start(work)) {
      pool.pop_back();
      break;  // go on with the threads there are
    }
  }
  if (pool.empty()) return serial(0);

  bool all = true;
  for (size_t i = 0; i < n; ++i) {
    {
      std::unique_lock<std::mutex> lock(mu);
      made.wait(lock, [&] { return done[i] != 0; });
    }
    const bool go_on = use(i);
    {
      std::lock_guard<std::mutex> lock(mu);
      in_use = i + 1;
      if (!go_on) stop = true;
    }
    if (!go_on) {
      all = false;
      break;
    }
    room.notify_one();  // one more piece may start
  }
  {
    // Every piece is started, or the run stops: the workers waiting for room end.
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  room.notify_all();
  for (Thread& t : pool) t.Join();
  return all;
}

OrderedStream::OrderedStream(size_t threads, size_t window, std::function<void(size_t)> make,
                             std::function<bool(size_t)> use)
    : window_(window == 0 ? 1 : window),
      make_(std::move(make)),
      use_(std::move(use)),
      made_(window_, 0) {
  if (threads == 0) threads = 1;
  pool_.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    if (!pool_.emplace_back().Start([this] { Work(); })) {
      pool_.pop_back();
      break;  // go on with the threads there are
    }
  }
}

OrderedStream::~OrderedStream() { Finish(); }

OrderedStream::Space OrderedStream::Room() {
  if (pool_.empty() || finished_) return Space::kEnded;
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return Space::kEnded;
  return offered_ - used_ < window_ ? Space::kFree : Space::kFull;
}

void OrderedStream::Offer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++offered_;
  }
  work_.notify_one();  // one idle thread can start it
}

void OrderedStream::Stop() {
  // No thread is woken: the idle ones wait for Finish, the busy ones see it when they are
  // done with their piece.
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
}

bool OrderedStream::Finish() {
  if (finished_) return false;
  finished_ = true;
  if (pool_.empty()) return offered_ == 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  work_.notify_all();  // every idle thread can end
  for (Thread& t : pool_) t.Join();
  // Every piece offered was made and, unless stopped, used: the thread that made the piece
  // in use uses it and every made one after it, so none is left when the threads end.
  return !stopped_ && used_ == offered_;
}

void OrderedStream::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stopped_ || closed_ || next_ < offered_; });
    if (stopped_ || next_ == offered_) return;  // stopped, or closed with nothing left
    const size_t i = next_++;
    lock.unlock();
    make_(i);
    lock.lock();
    made_[i % window_] = 1;
    // The pieces are used by one thread at a time, in order: the one that completes the run
    // from the piece in use takes it and every piece made after it; the others go on.
    if (using_ || i != used_) continue;
    using_ = true;
    while (!stopped_ && used_ < next_ && made_[used_ % window_] != 0) {
      const size_t u = used_;
      lock.unlock();
      const bool go_on = use_(u);
      lock.lock();
      made_[u % window_] = 0;
      ++used_;  // its room is free for piece u + window_
      if (!go_on) stopped_ = true;
    }
    using_ = false;
  }
}

}  // namespace vendrel
