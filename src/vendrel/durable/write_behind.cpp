/*
 * Passes pieces of text to a file writer, on a second thread through a few circulating buffers, or
 * directly on the caller's when no thread was started. Give copies and Take swaps a piece into a
 * free buffer, and Run writes it. Finish closes the hand-off and joins the thread before it reads
 * the result.
 */
#include "vendrel/durable/write_behind.h"

#include <utility>

#include "vendrel/base/fast_paths.h"
#include "vendrel/durable/safefile.h"

namespace vendrel {

WriteBehind::WriteBehind(SafeFileWriter& file, bool keeping) : file_(file), keeping_(keeping) {
  // Without a thread, pieces are written as they come.
  if (FastPathOn(FastPath::kWriteBehind) && thread_.Start([this] { Run(); })) {
    NoteFastPath(FastPath::kWriteBehind);
  }
}

// Waits for the queued pieces too, but reports nothing: a caller that needs the failure calls
// Finish first.
WriteBehind::~WriteBehind() { Finish(nullptr); }

bool WriteBehind::Give(std::string_view piece, std::string* err) {
  if (!thread_.joinable()) {
    if (!failed_ && !Write(piece, &err_)) failed_ = true;
    if (failed_) *err = err_;
    return !failed_;
  }
  // A failed write stops the hand-off: no buffer is free again.
  std::string* buffer = pieces_.Fill();
  if (buffer == nullptr) {
    *err = err_;
    return false;
  }
  buffer->assign(piece);
  pieces_.Publish();
  return true;
}

bool WriteBehind::Take(std::string* piece, std::string* err) {
  if (!thread_.joinable()) return Give(*piece, err);
  std::string* buffer = pieces_.Fill();
  if (buffer == nullptr) {
    *err = err_;
    return false;
  }
  buffer->swap(*piece);
  pieces_.Publish();
  return true;
}

bool WriteBehind::Finish(std::string* err) {
  if (thread_.joinable()) {
    pieces_.Close();
    thread_.Join();
  }
  if (failed_ && err != nullptr) *err = err_;
  return !failed_;
}

bool WriteBehind::Write(std::string_view piece, std::string* err) {
  return keeping_ ? file_.WriteKeeping(piece, err) : file_.Write(piece, err);
}

void WriteBehind::Run() {
  while (const std::string* piece = pieces_.Next()) {
    std::string err;
    if (!Write(*piece, &err)) {
      failed_ = true;
      err_ = std::move(err);
      pieces_.Stop();
      return;
    }
    // Returned only after the write, since the giving thread may refill the buffer from here on.
    pieces_.Return();
  }
}

}  // namespace vendrel
