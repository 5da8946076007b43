// The progress line of a scan of the source tree (GEN and VERIFY) on a terminal: files done,
// bytes read, the rate, and once a background count of the tree has finished, the share done
// and the time left. It is shown
// only when stderr is a terminal, drawn at most ten times a second, and erased before every
// log line and at the end, so a terminal ends up showing exactly what a script would see.
// Draw and erase from the thread that owns the run; the count ahead runs on its own thread
// and only publishes its totals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vendrel {

class ProgressLine {
 public:
  // Active only when `enabled` (normally: stderr is a terminal).
  explicit ProgressLine(bool enabled);
  ~ProgressLine();  // erases the line and stops the count ahead
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  static bool StderrIsTerminal();

  bool active() const { return enabled_; }
  // Starts counting the files and bytes of the tree at `root` on a background thread; when
  // none can be started, the line shows no share done and no time left.
  void CountAhead(const std::string& root);
  // Redraws with the totals so far, unless the last draw was less than 100 ms ago.
  void Update(int64_t files_done, int64_t bytes_read);
  // Removes the line from the terminal; the next Update draws it again.
  void Erase();

  // The text of the line, without terminal control (for tests).
  static std::string Format(int64_t files_done, int64_t bytes_read, double seconds,
                            int64_t total_files, int64_t total_bytes, bool counted);

 private:
  // Shared with the counting thread, which is detached: a fatal report may end the process
  // at any moment, and the count must neither be joined then nor outlive its state.
  struct Totals {
    std::atomic<bool> stop{false};
    std::atomic<bool> counted{false};
    std::atomic<int64_t> files{0};
    std::atomic<int64_t> bytes{0};
  };
  static void Count(std::shared_ptr<Totals> totals, std::string root);

  bool enabled_;
  bool shown_ = false;
  bool drawn_once_ = false;
  bool counting_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  std::shared_ptr<Totals> totals_;
};

}  // namespace vendrel
