// The switches of the fast paths: what VENDREL_SLOW says, and generation run in process with
// every fast path on, each one off alone, and all off. Each run must write the same
// definitions (but for identifiers and times), and each fast path on must have been taken
// while each one off was not: a fast path that silently stops being taken fails here.
#include "vendrel/base/fast_paths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

#include "support/listing.h"
#include "support/run.h"
#include "support/switches.h"
#include "vendrel/tasks/generate.h"
#include "vendrel/base/sanitizers.h"

namespace vendrel {
namespace {

using testing_support::FastPathsForced;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr bool kThreadSanitizer = VENDREL_TSAN;

constexpr size_t kPaths = static_cast<size_t>(FastPath::kCount);

FastPath PathAt(size_t i) { return static_cast<FastPath>(i); }

TEST(ParseSlowPaths, NamesAllAndUnknownNames) {
  const uint32_t walk = SlowBit(FastPath::kWalkThread);
  const uint32_t map = SlowBit(FastPath::kMapDefinition);
  const uint32_t sync = SlowBit(FastPath::kBackgroundSync);
  const struct Row {
    const char* text;
    uint32_t slow;
    std::vector<std::string> unknown;
  } rows[] = {
      {"", 0, {}},
      {",, ,", 0, {}},
      {"walk_thread", walk, {}},
      {" walk_thread , map_definition,", walk | map, {}},
      {"MAP_Definition,background_sync", map | sync, {}},
      {"all", kAllSlow, {}},
      {"walk_thread,ALL", kAllSlow, {}},
      {"walk-thread,map_definition,mapping", map, {"walk-thread", "mapping"}},
      {"allx", 0, {"allx"}},
  };
  for (const Row& row : rows) {
    const SlowPathList list = ParseSlowPaths(row.text);
    EXPECT_EQ(list.slow, row.slow) << "'" << row.text << "'";
    EXPECT_EQ(list.unknown, row.unknown) << "'" << row.text << "'";
  }
  // Every name turns off its own path alone.
  for (size_t i = 0; i < kPaths; ++i) {
    const SlowPathList list = ParseSlowPaths(FastPathName(PathAt(i)));
    EXPECT_EQ(list.slow, SlowBit(PathAt(i))) << FastPathName(PathAt(i));
    EXPECT_TRUE(list.unknown.empty());
  }
}

TEST(FastPathOn, SetSlowPathsTurnsPathsOffAndBackOn) {
  const FastPathsForced on;
  for (size_t i = 0; i < kPaths; ++i) EXPECT_TRUE(FastPathOn(PathAt(i)));
  {
    const FastPathsForced off(SlowBit(FastPath::kPacked));
    for (size_t i = 0; i < kPaths; ++i) {
      EXPECT_EQ(FastPathOn(PathAt(i)), PathAt(i) != FastPath::kPacked);
    }
  }
  EXPECT_TRUE(FastPathOn(FastPath::kPacked));
}

std::string Masked(const std::string& json) { return testing_support::MaskedDefinition(json); }

// A file of `text` at `path`, modified at the same time in every run.
void WriteOldFile(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A tree of files of names of their own, more than a megabyte of definition (mapped when loaded, its list read in pieces)
// and more than a chunk of 512 resources (written ahead while the walk goes).
void MakeTree(const std::string& src) {
  for (int d = 0; d < 26; ++d) {
    for (int f = 0; f < 100; ++f) {
      const std::string dir = src + "/d" + std::to_string(d);
      WriteOldFile(dir + "/d" + std::to_string(d) + "f" + std::to_string(f) + ".csv",
                std::string(static_cast<size_t>(f % 7), 'x') + "\n" + std::to_string(d * f));
    }
  }
}

// The paths a run of generation takes, with those of `slow` off: a new output, then a run
// over it (loaded packed, mapped, in pieces) after more files came.
struct Generated {
  std::string created;
  std::string rerun;
  std::array<uint64_t, kPaths> taken{};
};

Generated Generate(uint32_t slow) {
  const FastPathsForced forced(slow);
  TempDir dir;
  MakeTree(dir / "src");
  Generated g;
  std::array<uint64_t, kPaths> before;
  for (size_t i = 0; i < kPaths; ++i) before[i] = FastPathTaken(PathAt(i));
  EXPECT_TRUE(ProcessDirectory("", dir / "src", false, dir / "out.json"));
  g.created = ReadFile(dir / "out.json");
  for (int f = 0; f < 20; ++f) WriteOldFile(dir / ("src/d3/new" + std::to_string(f)), "new\n");
  EXPECT_TRUE(ProcessDirectory("", dir / "src", false, dir / "out.json"));
  g.rerun = ReadFile(dir / "out.json");
  for (size_t i = 0; i < kPaths; ++i) g.taken[i] = FastPathTaken(PathAt(i)) - before[i];
  return g;
}

// Whether generation must have taken `path` with the paths of `slow` off. The look-ahead
// fetches the slots of packed resources; the definition (2.6 MB) is too short for the syncs
// on the way, and the save after writing ahead too short for chunks. Only MERGE copies its
// parts as text (merge_test.cpp). GEN keeps no state.
bool Expected(FastPath path, uint32_t slow) {
  if ((slow & SlowBit(path)) != 0) return false;
  switch (path) {
    case FastPath::kWorkerTables: return !kThreadSanitizer;
    case FastPath::kIndexLookAhead: return (slow & SlowBit(FastPath::kPacked)) == 0;
    case FastPath::kEncodeInChunks:
    case FastPath::kBackgroundSync:
    case FastPath::kMergeText: return false;
    // UPDATE's state alone (update_test.cpp, StateFile).
    case FastPath::kStateCheckThreads:
    case FastPath::kStateWriteBehind: return false;
    // Only MERGE digests its parts (merge_test.cpp).
    case FastPath::kDigestWhileScanning: return false;
    default: return true;
  }
}

TEST(FastPaths, GenerationWritesTheSameWithEachFastPathOff) {
  ::setenv("VENDREL_THREADS", "4", 1);  // a pool, whatever the CPUs
  const Generated fast = Generate(0);
  ASSERT_GT(fast.created.size(), size_t{2} << 20);
  std::vector<uint32_t> rows;
  for (size_t i = 0; i < kPaths; ++i) rows.push_back(SlowBit(PathAt(i)));
  rows.push_back(kAllSlow);
  for (size_t i = 0; i < kPaths; ++i) {
    if (Expected(PathAt(i), 0)) {
      EXPECT_GT(fast.taken[i], 0u) << FastPathName(PathAt(i));
    }
  }
  for (const uint32_t slow : rows) {
    SCOPED_TRACE("off: " + (slow == kAllSlow ? std::string("all")
                                             : std::string(FastPathName(PathAt(
                                                   static_cast<size_t>(__builtin_ctz(slow)))))));
    const Generated g = Generate(slow);
    // No diff of megabytes on failure.
    EXPECT_TRUE(Masked(g.created) == Masked(fast.created));
    EXPECT_TRUE(Masked(g.rerun) == Masked(fast.rerun));
    for (size_t i = 0; i < kPaths; ++i) {
      if (Expected(PathAt(i), slow)) {
        EXPECT_GT(g.taken[i], 0u) << FastPathName(PathAt(i)) << " was not taken";
      } else if ((slow & SlowBit(PathAt(i))) != 0) {
        EXPECT_EQ(g.taken[i], 0u) << FastPathName(PathAt(i)) << " was taken while off";
      }
    }
  }
  ::unsetenv("VENDREL_THREADS");
}

}  // namespace
}  // namespace vendrel
