#include "vendrel/base/progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "vendrel/base/logging.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/base/thread_start.h"
#include "vendrel/base/write_all.h"

namespace vendrel {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// The line that the report hook erases; only one run draws at a time.
std::atomic<ProgressLine*> current{nullptr};

void EraseCurrent() {
  if (ProgressLine* line = current.load()) line->Erase();
}

// The progress line is a courtesy: a failed write of it is passed over.
void WriteStderr(const std::string& text) { WriteAll(STDERR_FILENO, text); }

std::string Bytes(double bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  int unit = 0;
  while (bytes >= 1000 && unit < 5) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::string Duration(double seconds) {
  if (seconds < 0) seconds = 0;
  const long long s = static_cast<long long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

int TerminalWidth() {
  struct winsize ws;
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

ProgressLine::ProgressLine(bool enabled)
    : enabled_(enabled),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_),
      totals_(std::make_shared<Totals>()) {
  if (!enabled_) return;
  current.store(this);
  SetBeforeReportHook(&EraseCurrent);
}

ProgressLine::~ProgressLine() {
  totals_->stop.store(true);
  if (!enabled_) return;
  Erase();
  SetBeforeReportHook(nullptr);
  current.store(nullptr);
}

bool ProgressLine::StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void ProgressLine::CountAhead(const std::string& root) {
  if (!enabled_ || counting_) return;
  counting_ = true;
  // Without a thread for it the line goes on without the share done and the time left.
  // Memory running out in the count ends only the count, which is a courtesy.
  Thread count;
  auto body = [totals = totals_, root] { TryAllocating([&] { Count(totals, root); }); };
  if (count.Start(std::move(body))) count.Detach();
}

// A walk of its own that only adds up: entries that are described, and the sizes of those
// that are read (regular files, links followed). A link to a directory is neither; the root
// given as one is walked. Failures, and what lies beyond the longest path, are passed over.
void ProgressLine::Count(std::shared_ptr<Totals> totals, std::string root) {
  int64_t files = 0, bytes = 0;
  std::vector<std::string> pending;
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode)) bytes = st.st_size;
    files = 1;
  } else {
    pending.push_back(root);
  }
  while (!pending.empty()) {
    if (totals->stop.load(std::memory_order_relaxed)) return;
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (d == nullptr) continue;
    const int dfd = ::dirfd(d.get());
    while (struct dirent* e = ::readdir(d.get())) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        is_dir = ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) {
        pending.push_back(dir + "/" + name);
        continue;
      }
      const bool known = ::fstatat(dfd, name, &st, 0) == 0;
      if (known && S_ISDIR(st.st_mode)) continue;  // a link to a directory
      ++files;
      if (known && S_ISREG(st.st_mode)) bytes += st.st_size;
    }
  }
  totals->files.store(files);
  totals->bytes.store(bytes);
  totals->counted.store(true);
}

std::string ProgressLine::Format(int64_t files_done, int64_t bytes_read, double seconds,
                                 int64_t total_files, int64_t total_bytes, bool counted) {
  const double rate = seconds > 0 ? static_cast<double>(bytes_read) / seconds : 0;
  char rate_text[32];
  std::snprintf(rate_text, sizeof rate_text, "%.1f MB/s", rate / 1e6);
  std::string text = std::to_string(files_done) + " files, " + Bytes(static_cast<double>(bytes_read)) +
                     " read, " + rate_text;
  if (counted) {
    // The share by bytes where there are any, else by files.
    double share = 1;
    if (total_bytes > 0) {
      share = static_cast<double>(bytes_read) / static_cast<double>(total_bytes);
    } else if (total_files > 0) {
      share = static_cast<double>(files_done) / static_cast<double>(total_files);
    }
    if (share > 1) share = 1;
    char share_text[16];
    std::snprintf(share_text, sizeof share_text, "%.0f%%", share * 100);
    text += ", ";
    text += share_text;
    // Said with what the share counts: "25% of 2.0 GB", or "75% of 4 files".
    text += " of " + (total_bytes > 0 ? Bytes(static_cast<double>(total_bytes))
                                      : std::to_string(total_files) + " files");
    if (share > 0 && seconds > 0) {
      text += ", " + Duration(seconds / share - seconds) + " left";
    }
  }
  return text;
}

void ProgressLine::Update(int64_t files_done, int64_t bytes_read) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_once_ && now - last_draw_ < kRedrawInterval) return;
  drawn_once_ = true;
  last_draw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::string text = Format(files_done, bytes_read, seconds, totals_->files.load(),
                            totals_->bytes.load(), totals_->counted.load());
  // Never wider than the terminal: a wrapped line could not be erased with one return.
  const size_t width = static_cast<size_t>(TerminalWidth());
  if (text.size() >= width) text.resize(width > 1 ? width - 1 : 0);
  WriteStderr("\r\033[K" + text);
  shown_ = true;
}

void ProgressLine::Erase() {
  if (!enabled_ || !shown_) return;
  WriteStderr("\r\033[K");
  shown_ = false;
}

}  // namespace vendrel
