// Writing a text into a file on a thread of its own, so that making the next pieces and
// writing the last ones overlap. A piece is copied into one of a few buffers that go round
// between the two threads (handoff.h). After a failed write, every later piece is refused
// with that failure. Without a thread, pieces are written as they come. Writing ahead of a
// save (definition_file.h) keeps the file open after a failed write, for it to be emptied.
// Thread-safety: only one thread gives pieces and finishes. Ownership: the file is the
// caller's and must outlive the object.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vendrel/base/handoff.h"
#include "vendrel/base/thread_start.h"

namespace vendrel {

class SafeFileWriter;  // safefile.h

class WriteBehind {
 public:
  // With `keeping`, a failed write leaves the file open with what was written before it
  // (SafeFileWriter::WriteKeeping), else it abandons the file.
  explicit WriteBehind(SafeFileWriter& file, bool keeping = false);
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Queues a copy of `piece`; false with the failure of an earlier write.
  bool Give(std::string_view piece, std::string* err);
  // Queues `*piece` itself, swapped with a free buffer: `*piece` is left with that buffer's
  // room, its text unspecified. False with the failure of an earlier write.
  bool Take(std::string* piece, std::string* err);
  // Waits until every piece given is written: false with the first failure in `*err` (when
  // not null).
  bool Finish(std::string* err);

 private:
  // Pieces queued or being written at most.
  static constexpr size_t kBuffers = 3;

  void Run();

  bool Write(std::string_view piece, std::string* err);

  SafeFileWriter& file_;
  const bool keeping_;
  Handoff<std::string, kBuffers> pieces_;
  Thread thread_;
  // Written once, before the hand-off stops (on the writing thread, or on the giving one
  // without a thread), and read once a Fill has seen it stopped or the thread is joined.
  bool failed_ = false;
  std::string err_;
};

}  // namespace vendrel
