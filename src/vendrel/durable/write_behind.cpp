#include "vendrel/durable/write_behind.h"

#include <utility>

#include "vendrel/base/fast_paths.h"
#include "vendrel/durable/safefile.h"

namespace vendrel {

WriteBehind::WriteBehind(SafeFileWriter& file) : file_(file) {
  // Without a thread, pieces are written as they come.
  if (FastPathOn(FastPath::kWriteBehind) && thread_.Start([this] { Run(); })) {
    NoteFastPath(FastPath::kWriteBehind);
  }
}

WriteBehind::~WriteBehind() { Finish(nullptr); }

bool WriteBehind::Give(std::string_view piece, std::string* err) {
  if (!thread_.joinable()) {
    if (!failed_ && !file_.Write(piece, &err_)) failed_ = true;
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

bool WriteBehind::Finish(std::string* err) {
  if (thread_.joinable()) {
    pieces_.Close();
    thread_.Join();
  }
  if (failed_ && err != nullptr) *err = err_;
  return !failed_;
}

void WriteBehind::Run() {
  while (const std::string* piece = pieces_.Next()) {
    std::string err;
    if (!file_.Write(*piece, &err)) {
      failed_ = true;
      err_ = std::move(err);
      pieces_.Stop();
      return;
    }
    pieces_.Return();
  }
}

}  // namespace vendrel
