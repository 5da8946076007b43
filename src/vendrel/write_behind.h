// Writing a text into a file on a thread of its own, so that making the next pieces and
// writing the last ones overlap. A piece is copied into one of a few buffers that go round
// between the two threads, or taken whole in exchange for one of them. After a failed write,
// every later piece is refused with that failure. Without a thread, pieces are written as
// they come. Only one thread gives pieces; the file must outlive the object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vendrel {

class SafeFileWriter;  // safefile.h

class WriteBehind {
 public:
  explicit WriteBehind(SafeFileWriter& file);
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Queues a copy of `piece`; false with the failure of an earlier write.
  bool Give(std::string_view piece, std::string* err);
  // The same with the piece in `*text`, taken without a copy; `*text` gets a spare buffer.
  bool Take(std::string* text, std::string* err);
  // Waits until every piece given is written: false with the first failure in `*err` (when
  // not null).
  bool Finish(std::string* err);

 private:
  static constexpr size_t kBuffers = 3;

  // Waits until fewer than kBuffers pieces are queued or being written, then moves a spare
  // buffer (if there is one) into `*spare`. False with the failure of an earlier write.
  bool WaitForRoom(std::string* spare, std::string* err);
  // Only the giving thread queues, so the room WaitForRoom saw is still there.
  void Queue(std::string piece);
  void Run();

  SafeFileWriter& file_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable ready_;  // a piece waits, or no more will come
  std::condition_variable room_;   // a buffer is free, or a write failed
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  size_t writing_ = 0;
  bool done_ = false;
  bool failed_ = false;  // written by the writing thread under mu_; read after it ends
  std::string err_;
};

}  // namespace vendrel
