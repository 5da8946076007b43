// Work split into numbered pieces, made on a few threads of their own and used in order:
// encoding a long list in chunks, reading a long text in pieces (RunOrdered, the pieces known
// at the start and used on the calling thread), writing a text while its pieces are still
// coming (OrderedStream, the pieces offered one by one and used on the making threads). At
// most a fixed number of pieces are made ahead of the one in use, so memory stays bounded.
// Wake-ups are kept to the threads that can proceed: each waking costs the waker a system
// call, and with many threads waking them all took longer than the work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "vendrel/base/thread_start.h"

namespace vendrel {

// Calls make(i) for every i in [0, n) on up to `threads` threads started here, none more than
// `window` pieces ahead of the piece in use, and use(i) on the calling thread for i = 0, 1, ...
// each once make(i) has returned. make(i) happens before use(i). When use returns false, no
// new piece is started, the pieces being made are finished and dropped, and the result is
// false. With `threads` <= 1, n <= 1, or no thread to be had, everything runs on the calling
// thread, piece by piece. Returns true when every piece was used.
bool RunOrdered(size_t n, size_t threads, size_t window, const std::function<void(size_t)>& make,
                const std::function<bool(size_t)>& use);

// Pieces that become available over time: a feeding thread offers them one by one, never
// waiting, and they are made on up to `threads` threads started here, make(i) for each, and
// used in order, use(i) for i = 0, 1, ... on whichever of those threads made the piece that
// completed the run from the one in use (never on the feeding thread). make(i) happens
// before use(i), and use(i) before use(i + 1). At most `window` pieces are offered and not
// yet used, so piece i may take the room of piece i - window. When use returns false, or
// Stop is called, no piece is started or used any more (the pieces being made are finished
// and dropped).
// Thread-safety: Room, Offer, Stop and Finish are called from the feeding thread alone.
// Ownership: make and use are the caller's and must outlive Finish.
class OrderedStream {
 public:
  // Starts the threads; with none to be had the stream is never running.
  OrderedStream(size_t threads, size_t window, std::function<void(size_t)> make,
                std::function<bool(size_t)> use);
  ~OrderedStream();  // Finish, its result dropped
  OrderedStream(const OrderedStream&) = delete;
  OrderedStream& operator=(const OrderedStream&) = delete;

  // Whether piece offered() can be offered now (kFree: piece offered() - window has been
  // used), later (kFull), or never (kEnded: no threads, stopped, or finished). Never waits.
  enum class Space { kFree, kFull, kEnded };
  Space Room();
  // The pieces offered so far.
  size_t offered() const { return offered_; }
  // Offers piece offered(), which Room allowed; its room is the threads' from here on.
  void Offer();
  // No piece is started or used any more; never waits.
  void Stop();
  // No more pieces come: waits for the threads to end. True when every piece offered was
  // used (false once stopped, or after a use returned false).
  bool Finish();

 private:
  void Work();

  const size_t window_;
  const std::function<void(size_t)> make_;
  const std::function<bool(size_t)> use_;
  std::mutex mu_;
  std::condition_variable work_;  // a piece offered, or the end: for the idle threads
  std::vector<char> made_;        // piece i's mark at i % window_; under mu_
  size_t offered_ = 0;            // written under mu_ by the feeding thread
  size_t next_ = 0;               // the next piece to start; under mu_
  size_t used_ = 0;               // pieces used; under mu_
  bool using_ = false;            // a thread is using pieces; under mu_
  bool closed_ = false;           // under mu_
  bool stopped_ = false;          // under mu_
  bool finished_ = false;         // the feeding thread's
  std::vector<Thread> pool_;
};

}  // namespace vendrel
