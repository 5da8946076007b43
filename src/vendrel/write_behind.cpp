/*
 * Pieces pass from the giving thread through queue_ to Run, which writes them in order with the
 * lock released and hands the used strings back through spare_. ready_ wakes the writer and room_
 * the giver, both under mu_. A failed write thus surfaces in a later call or in Finish, which
 * joins the thread.
 */
#include "vendrel/write_behind.h"

#include <system_error>
#include <utility>

#include "vendrel/safefile.h"

namespace vendrel {

WriteBehind::WriteBehind(SafeFileWriter& file) : file_(file) {
  try {
    // Started in the body because thread_ is declared before the mutex and queue that Run uses.
    thread_ = std::thread(&WriteBehind::Run, this);
  } catch (const std::system_error&) {
  }
}

WriteBehind::~WriteBehind() { Finish(nullptr); }

bool WriteBehind::Give(std::string_view piece, std::string* err) {
  if (!thread_.joinable()) return file_.Write(piece, err);
  std::string buffer;
  if (!WaitForRoom(&buffer, err)) return false;
  buffer.assign(piece);
  Queue(std::move(buffer));
  return true;
}

bool WriteBehind::Take(std::string* text, std::string* err) {
  if (!thread_.joinable()) return file_.Write(*text, err);
  std::string spare;
  if (!WaitForRoom(&spare, err)) return false;
  Queue(std::move(*text));
  *text = std::move(spare);
  return true;
}

bool WriteBehind::Finish(std::string* err) {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  if (failed_ && err != nullptr) *err = err_;
  return !failed_;
}

bool WriteBehind::WaitForRoom(std::string* spare, std::string* err) {
  std::unique_lock<std::mutex> lock(mu_);
  // With two pieces queued and one being written, 2 + 1 reaches kBuffers and the giver sleeps.
  room_.wait(lock, [this] { return failed_ || queue_.size() + writing_ < kBuffers; });
  if (failed_) {
    *err = err_;
    return false;
  }
  if (!spare_.empty()) {
    *spare = std::move(spare_.back());
    spare_.pop_back();
  }
  return true;
}

void WriteBehind::Queue(std::string piece) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(piece));
  }
  ready_.notify_one();
}

void WriteBehind::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
    // done_ alone does not end the loop; pieces still queued are taken first.
    if (queue_.empty()) return;
    std::string buffer = std::move(queue_.front());
    queue_.pop_front();
    writing_ = 1;
    lock.unlock();
    std::string err;
    // Only this thread sets failed_, so it may read it unlocked; after a failure, queued pieces
    // are dropped unwritten.
    const bool ok = failed_ || file_.Write(buffer, &err);
    lock.lock();
    writing_ = 0;
    if (!ok && !failed_) {
      failed_ = true;
      err_ = std::move(err);
    }
    spare_.push_back(std::move(buffer));
    room_.notify_one();
  }
}

}  // namespace vendrel
