#include "vendrel/logging.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vendrel {
namespace {

std::atomic<BeforeReportHook> before_report{nullptr};

void RunHook() {
  if (BeforeReportHook hook = before_report.load()) hook();
}

[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  // _exit: worker threads may still be running, and static destructors must not race them.
  ::_exit(status);
}

}  // namespace

void SetBeforeReportHook(BeforeReportHook hook) { before_report.store(hook); }

void PrintOut(std::string_view text, bool line_feed) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (line_feed) std::fputc('\n', stdout);
  std::fflush(stdout);
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void WriteLog(const std::string& entry) {
  RunHook();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += entry;
  line += '\n';
  // stderr is unbuffered; one write keeps the line whole. A log line that cannot be
  // written has nowhere else to go.
  WriteAll(STDERR_FILENO, line);
}

void FatalLog(const std::string& entry) {
  std::fflush(stdout);
  WriteLog(entry);
  Exit(1);
}

void Panic(const std::string& message) {
  std::fflush(stdout);
  RunHook();
  WriteAll(STDERR_FILENO, "panic: " + message + "\n");
  Exit(2);
}

std::string FileOpError(std::string_view op, std::string_view path, int error_number) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(error_number);
  return text;
}

}  // namespace vendrel
