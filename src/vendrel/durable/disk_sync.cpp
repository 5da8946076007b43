#include "vendrel/durable/disk_sync.h"

#include "vendrel/base/diskwrite.h"

namespace vendrel {

void BackgroundSync::Request(int fd) {
  if (failed_start_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd_ = fd;
    wanted_ = true;
  }
  if (!thread_.joinable()) {
    if (!thread_.Start([this] { Run(); })) {
      failed_start_ = true;
      std::lock_guard<std::mutex> lock(mu_);
      wanted_ = false;
    }
    return;
  }
  wake_.notify_one();
}

int BackgroundSync::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.Join();
  std::lock_guard<std::mutex> lock(mu_);
  const int error = error_;
  error_ = 0;
  stopping_ = false;
  wanted_ = false;
  failed_start_ = false;
  return error;
}

size_t BackgroundSync::done() {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

void BackgroundSync::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return wanted_ || stopping_; });
    // Once stopping, the final sync does what is left.
    if (stopping_) return;
    wanted_ = false;
    const int fd = fd_;
    lock.unlock();
    const int error = SyncData(fd);
    lock.lock();
    if (error != 0 && error_ == 0) error_ = error;
    ++done_;
  }
}

}  // namespace vendrel
