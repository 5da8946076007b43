/*
 * Keeps the switches in one atomic word, where a set bit means the path is off, and a separate
 * counter per path. The word starts as kUnread; the first question, or SetSlowPaths, swaps in what
 * the environment says, and later questions only load it.
 */
#include "vendrel/base/fast_paths.h"

#include <array>
#include <atomic>
#include <cstdlib>

#include "vendrel/base/ascii.h"

namespace vendrel {
namespace {

// The index is the path's bit number, so the order must be that of FastPath; a name left out would
// leave an empty one at the end.
constexpr std::array<std::string_view, static_cast<size_t>(FastPath::kCount)> kNames = {
    "walk_thread",      "worker_tables", "index_lookahead", "packed",
    "map_definition",   "read_in_pieces", "encode_in_chunks", "write_behind",
    "write_ahead",      "background_sync", "merge_text",
    "publish_in_batches", "state_check_threads", "state_write_behind",
    "digest_while_scanning", "drop_replaced_pages",
};

// Above every path's bit: VENDREL_SLOW has not been read yet.
constexpr uint32_t kUnread = uint32_t{1} << 31;
static_assert(kAllSlow < kUnread);

std::atomic<uint32_t> slow_paths{kUnread};
std::array<std::atomic<uint64_t>, static_cast<size_t>(FastPath::kCount)> taken{};

// What VENDREL_SLOW says, read once for the whole process.
const SlowPathList& FromEnvironment() {
  static const SlowPathList list = [] {
    const char* text = std::getenv("VENDREL_SLOW");
    return ParseSlowPaths(text != nullptr ? text : "");
  }();
  return list;
}

uint32_t SlowPaths() {
  uint32_t slow = slow_paths.load(std::memory_order_relaxed);
  if ((slow & kUnread) == 0) return slow;
  uint32_t unread = kUnread;
  // A SetSlowPaths made meanwhile stays.
  slow_paths.compare_exchange_strong(unread, FromEnvironment().slow);
  // Loaded again, since the exchange may have lost to another thread's value.
  return slow_paths.load(std::memory_order_relaxed);
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view FastPathName(FastPath path) { return kNames.at(static_cast<size_t>(path)); }

// For "packed, Foo", `slow` becomes 8 (bit 3) and `unknown` holds "Foo".
SlowPathList ParseSlowPaths(std::string_view text) {
  SlowPathList list;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view name = Trimmed(text.substr(0, comma));
    if (!name.empty()) {
      bool known = false;
      if (EqualsIgnoringAsciiCase(name, "all")) {
        list.slow = kAllSlow;
        known = true;
      }
      for (size_t i = 0; i < kNames.size() && !known; ++i) {
        if (EqualsIgnoringAsciiCase(name, kNames[i])) {
          list.slow |= uint32_t{1} << i;
          known = true;
        }
      }
      if (!known) list.unknown.emplace_back(name);
    }
    // Without this stop, npos + 1 would wrap to 0 and the last name would be parsed forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

bool FastPathOn(FastPath path) { return (SlowPaths() & SlowBit(path)) == 0; }

std::vector<std::string> UnknownSlowPaths() { return FromEnvironment().unknown; }

uint32_t SetSlowPaths(uint32_t slow) {
  // Asked first, so that the environment has been read and the bits returned never include
  // kUnread.
  const uint32_t before = SlowPaths();
  // The mask keeps kUnread clear; were it set, the next question would bring back VENDREL_SLOW's
  // choice.
  slow_paths.store(slow & kAllSlow, std::memory_order_relaxed);
  return before;
}

void NoteFastPath(FastPath path) {
  taken[static_cast<size_t>(path)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t FastPathTaken(FastPath path) {
  return taken[static_cast<size_t>(path)].load(std::memory_order_relaxed);
}

}  // namespace vendrel
