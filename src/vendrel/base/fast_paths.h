// The switches of the fast paths: each one can be turned off, and the code then takes its plain
// path, which writes the same bytes. VENDREL_SLOW names the paths turned off (a comma-separated
// list of FastPathName names, or `all`); it is read once, at the first question asked. The
// suite runs a second time with VENDREL_SLOW=all, so the plain paths are proven too.
// Each fast path counts the times it was taken (FastPathTaken), so that a test can tell that
// it was.
// Thread-safety: every function may be called from any thread; SetSlowPaths applies to the
// questions asked after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vendrel {

enum class FastPath : uint8_t {
  kWalkThread,      // walk_thread: the walk on a thread of its own (walk_ahead.h)
  kWorkerTables,    // worker_tables: workers' descriptor tables of their own
  kIndexLookAhead,  // index_lookahead: GEN's fetch of the key index's slot a few files early
  kPacked,          // packed: resources held packed (compact.h), in GEN and when loaded
  kMapDefinition,   // map_definition: a large definition file mapped rather than read
  kReadInPieces,    // read_in_pieces: a long resource list read in pieces on threads
  kEncodeInChunks,  // encode_in_chunks: a long resource list encoded in chunks on threads
  kWriteBehind,     // write_behind: the definition's text written by a thread of its own
  kWriteAhead,      // write_ahead: the text written while the walk goes on (save_ahead.h)
  kBackgroundSync,  // background_sync: a large file synced on the way (disk_sync.h)
  kMergeText,       // merge_text: MERGE copies a part's resources as their text (merge.cpp)
  kPublishInBatches,  // publish_in_batches: files published to the workers a few at a time
  kStateCheckThreads,  // state_check_threads: UPDATE's state checked in pieces on threads
  kStateWriteBehind,   // state_write_behind: UPDATE's state digested and written on a thread
  kDigestWhileScanning,  // digest_while_scanning: MERGE digests a part's list as it scans it
  kDropReplacedPages,  // drop_replaced_pages: the replaced definition's cached pages dropped
  kCount
};

// The name VENDREL_SLOW gives `path` by.
std::string_view FastPathName(FastPath path);

// What a VENDREL_SLOW text says: one bit (1 << path) per fast path turned off, and the
// names that name none, in the order given. Names are compared without regard to ASCII case,
// with the blanks around them dropped; an empty name (",," or an empty text) is no name.
struct SlowPathList {
  uint32_t slow = 0;
  std::vector<std::string> unknown;
};
SlowPathList ParseSlowPaths(std::string_view text);

// Whether `path` is on: not named by VENDREL_SLOW (read at the first call), nor turned off
// by SetSlowPaths. A load and a test of one bit.
bool FastPathOn(FastPath path);

// The names of VENDREL_SLOW that name no fast path (they are ignored); main logs them.
std::vector<std::string> UnknownSlowPaths();

// For tests: turns off the paths of `slow` (bits as in SlowPathList) and turns every other
// one on, whatever VENDREL_SLOW says. Returns the bits in force before.
uint32_t SetSlowPaths(uint32_t slow);
inline constexpr uint32_t kAllSlow = (uint32_t{1} << static_cast<int>(FastPath::kCount)) - 1;
constexpr uint32_t SlowBit(FastPath path) { return uint32_t{1} << static_cast<int>(path); }

// Notes that `path` was taken: once for each use (a scan, a file, a save), never per element.
void NoteFastPath(FastPath path);
// How often `path` has been taken in this process.
uint64_t FastPathTaken(FastPath path);

}  // namespace vendrel
