// How many threads to use: workers for measuring a source tree (WorkerCount) and threads for
// work on data in memory (ThreadCount), from VENDREL_THREADS or the CPUs this process may run
// on. Plain functions of the environment and the system, safe to call from any thread; they
// own nothing.
#pragma once

#include <cstddef>
#include <string>

namespace vendrel {

// More workers than this are never started, whatever VENDREL_THREADS says.
inline constexpr size_t kMaxWorkers = 256;

// The number of workers for describing the tree at `SourcePath`: VENDREL_THREADS (read with
// Loadenv) when it is a positive decimal integer, at most kMaxWorkers; otherwise 1 when the
// source lies on a physical rotating disk (OnRotationalDisk, disk.h); otherwise the number of
// CPUs this process may run on. 1 means no worker threads at all.
size_t WorkerCount(const std::string& SourcePath);

// The number of threads for work on data in memory (reading and writing a definition):
// VENDREL_THREADS as for WorkerCount, otherwise the number of CPUs this process may run on.
size_t ThreadCount();

// The CPUs in this process's affinity mask (at least 1).
size_t UsableCpuCount();

}  // namespace vendrel
