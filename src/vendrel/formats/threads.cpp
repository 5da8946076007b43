#include "vendrel/formats/threads.h"

#include <sched.h>
#include <unistd.h>

#include <cstdint>

#include "vendrel/formats/config.h"
#include "vendrel/base/disk.h"

namespace vendrel {
namespace {

// VENDREL_THREADS when it is a positive decimal integer (at most kMaxWorkers), else 0.
size_t AskedThreads() {
  const int64_t asked = ParseDecimal(Loadenv("VENDREL_THREADS", ""));
  if (asked <= 0) return 0;
  return asked < static_cast<int64_t>(kMaxWorkers) ? static_cast<size_t>(asked) : kMaxWorkers;
}

size_t CpusUpToMaxWorkers() {
  const size_t cpus = UsableCpuCount();
  return cpus < kMaxWorkers ? cpus : kMaxWorkers;
}

}  // namespace

size_t UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // More CPUs than a cpu_set_t holds, or no answer: the ones online.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<size_t>(online) : 1;
}

size_t WorkerCount(const std::string& SourcePath) {
  // An explicit choice wins over the guess from the device.
  const size_t asked = AskedThreads();
  if (asked > 0) return asked;
  if (OnRotationalDisk(SourcePath)) return 1;
  return CpusUpToMaxWorkers();
}

size_t ThreadCount() {
  const size_t asked = AskedThreads();
  return asked > 0 ? asked : CpusUpToMaxWorkers();
}

}  // namespace vendrel
