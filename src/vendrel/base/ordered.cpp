#include "vendrel/base/ordered.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "vendrel/base/thread_start.h"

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

}  // namespace vendrel
