#include "vendrel/base/logging.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

#include "vendrel/base/write_all.h"

namespace vendrel {
namespace {

std::atomic<BeforeReportHook> before_report{nullptr};

}  // namespace

void SetBeforeReportHook(BeforeReportHook hook) { before_report.store(hook); }

void RunBeforeReportHook() {
  if (BeforeReportHook hook = before_report.load()) hook();
}

bool HasBeforeReportHook() { return before_report.load() != nullptr; }

size_t DateStamp(char* out, size_t size) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return std::strftime(out, size, "%Y/%m/%d %H:%M:%S ", &local);
}

void WriteLog(const std::string& entry) {
  RunBeforeReportHook();
  char stamp[32];
  std::string line(stamp, DateStamp(stamp, sizeof stamp));
  line += entry;
  line += '\n';
  // stderr is unbuffered; one write keeps the line whole. A log line that cannot be
  // written has nowhere else to go.
  WriteAll(STDERR_FILENO, line);
}

}  // namespace vendrel
