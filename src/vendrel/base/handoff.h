// A fixed number of reusable buffers going round between one producing thread and one
// consuming thread, in order: the producer fills a free buffer and publishes it, the consumer
// takes the oldest published and returns it, and the producer fills it again (its room is
// kept from round to round). At most N buffers are out at once, so memory stays bounded.
// Thread-safety: the producer's members are called from one thread, the consumer's from one
// other; Stop and Close from either. One mutex and two condition variables, with one rule for
// waking: each side is signalled only by a change it waits for (a buffer published or
// returned, the hand-off closed or stopped), after the lock is let go.
// Ownership: the hand-off owns the buffers; a buffer belongs to the side that holds it between
// Fill and Publish, or Next and Return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vendrel {

template <typename T, size_t N>
class Handoff {
  static_assert(N > 0);

 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // The producer's side.
  // Waits for a free buffer and returns it (the same until Publish); null once stopped.
  T* Fill() {
    std::unique_lock<std::mutex> lock(mu_);
    for_producer_.wait(lock, [this] { return stopped_ || published_ - returned_ < N; });
    return stopped_ ? nullptr : &buffers_[published_ % N];
  }
  // Hands the buffer from Fill to the consumer.
  void Publish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++published_;
    }
    for_consumer_.notify_one();
  }
  // Waits until every buffer published has been returned: true, or false once stopped.
  bool Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    for_producer_.wait(lock, [this] { return stopped_ || returned_ == published_; });
    return !stopped_;
  }
  // Drain, and then, with every buffer back, each buffer handed to `visit` (for the producer
  // to let go of what the buffers hold). False, visiting none, once stopped.
  template <typename Visit>
  bool DrainAll(Visit visit) {
    if (!Drain()) return false;
    for (T& buffer : buffers_) visit(buffer);
    return true;
  }
  // No more buffers will be published: Next returns null once those published are taken.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    for_consumer_.notify_one();
  }

  // The consumer's side.
  // The oldest buffer published and not yet returned (the same until Return); null once
  // closed with none left, or stopped.
  T* Next() {
    std::unique_lock<std::mutex> lock(mu_);
    for_consumer_.wait(lock, [this] { return Ready(); });
    return Oldest();
  }
  // The same, or null when none comes within `timeout`.
  T* Next(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    for_consumer_.wait_for(lock, timeout, [this] { return Ready(); });
    return Oldest();
  }
  // Hands the buffer from Next back to the producer.
  void Return() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++returned_;
    }
    for_producer_.notify_one();
  }

  // Either side: every wait, now and later, returns at once, and no buffer changes hands.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    for_producer_.notify_all();
    for_consumer_.notify_all();
  }

 private:
  bool Ready() const { return stopped_ || closed_ || returned_ < published_; }
  T* Oldest() { return !stopped_ && returned_ < published_ ? &buffers_[returned_ % N] : nullptr; }

  T buffers_[N];
  std::mutex mu_;
  std::condition_variable for_producer_;  // a buffer returned, or stopped
  std::condition_variable for_consumer_;  // a buffer published, closed, or stopped
  size_t published_ = 0;                  // under mu_
  size_t returned_ = 0;                   // under mu_
  bool closed_ = false;                   // under mu_
  bool stopped_ = false;                  // under mu_
};

}  // namespace vendrel
