// The walk of a tree on a thread of its own, ahead of the thread that owns it: entries reach
// the owner in walk order, in a few batches that go round between the two threads
// (handoff.h; a batch's texts keep their room from round to round, within AssignPath's
// bound, and a batch holds at most kItems entries and about kBatchBytes of paths). The walk's requests to
// let directories go (its ReleaseFunc) reach the owner in order with the entries, and wait
// for its answer: so the owner has taken up every entry before a request when it answers, as
// when the walk runs on the owner's thread, and the descriptors run out at the same point.
// Thread-safety: all members are called by the owning thread. Ownership: the batches are the
// object's; one from Next is the owner's until Done. Destroying the object stops the walk
// where it is and waits for its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "vendrel/base/handoff.h"
#include "vendrel/base/thread_start.h"
#include "vendrel/tree/walk.h"

namespace vendrel {

class WalkAhead {
 public:
  // One entry as the walk gave it to its WalkFunc.
  struct Item {
    std::string path;
    bool examined = false;  // `info` holds what the walk knows of the entry
    WalkInfo info;
    std::string failure;
  };
  struct Batch {
    Batch() : items(kItems) {}
    std::vector<Item> items;
    size_t used = 0;
    size_t bytes = 0;       // of the items' paths and failures
    bool release = false;   // after the items, the walk asks for directories to be let go
    bool end = false;       // the walk is over
    bool released = false;  // the owner's answer to the request
  };

  WalkAhead() = default;
  ~WalkAhead();
  WalkAhead(const WalkAhead&) = delete;
  WalkAhead& operator=(const WalkAhead&) = delete;

  // Starts the walk of `root` (with `filter`, walk.h); false when no thread could be started.
  bool Start(const std::string& root, WalkFilter filter = nullptr);
  // The next batch in walk order, or null when none comes within `timeout`.
  Batch* Next(std::chrono::milliseconds timeout) { return batches_.Next(timeout); }
  // Hands the batch from Next back, its items used, with the answer to its request when it
  // made one. The batch's items still hold their directories: the walk's thread lets them
  // go when it fills the batch again, and lets every batch's go before its next request.
  void Done(Batch* batch, bool released);
  // Waits for the thread, once the batch with `end` is handed back: the files still in
  // flight may bring a fatal report, and a thread that has ended without being joined counts
  // as one left behind.
  void Join() { thread_.Join(); }

 private:
  static constexpr size_t kItems = 256;
  // Batches the walk may be ahead of the owner by: with 4 (a thousand small files, a few
  // hundred microseconds of the owner's work) each side often slept until the other caught
  // up; with 16, GEN over small files took about 5 % less time.
  static constexpr size_t kBatches = 16;
  // A batch goes once its paths take this much, so that the long paths of a deep tree take
  // a few batches' room, not kItems times the longest.
  static constexpr size_t kBatchBytes = 256 * 1024;

  void Run(const std::string& root);

  Handoff<Batch, kBatches> batches_;
  std::atomic<bool> stop_{false};  // the walk's stop flag
  WalkFilter filter_;              // used by the walk's thread only, once started
  Thread thread_;
};

}  // namespace vendrel
