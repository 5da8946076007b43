// What one run learnt of a regular file that a later run may reuse: its path below the
// source, the status that tells whether it changed (device, inode, size, times) and what
// reading it gave (digest, line count). UPDATE keeps these in its state file (statefile.h)
// and GEN hands one to the thread that measures the file (generate.h: PriorFile), so the
// record sits below both. A plain value, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vendrel {

// One regular file described: its path relative to the source, and its status and contents.
struct FileRecord {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  std::string digest;  // 64 lower-case hex digits
  int64_t count = 0;   // line feeds
};

}  // namespace vendrel
