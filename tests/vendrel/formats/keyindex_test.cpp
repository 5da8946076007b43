// The index of fixed-size slots: every key found at its own position whatever its hash, also
// when all hashes are the same or fall at the end of the table, through every growth, also
// into tables of their own memory.
#include "vendrel/formats/keyindex.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <string>
#include <vector>

#include "support/switches.h"
#include "vendrel/base/fast_paths.h"
#include "vendrel/base/thread_start.h"

namespace vendrel {
namespace {

TEST(KeyIndexTest, FindsEveryKeyAmongCollidingHashesThroughGrowth) {
  struct Row {
    const char* name;
    uint64_t (*hash)(const std::string&);
  };
  const Row rows[] = {
      {"real hashes", [](const std::string& k) { return KeyIndex::Hash(k); }},
      {"all the same", [](const std::string&) { return uint64_t{7}; }},
      {"at the table's end", [](const std::string& k) { return ~uint64_t{0} - k.size() % 2; }},
  };
  for (const Row& row : rows) {
    KeyIndex index;
    std::vector<std::string> keys;
    auto find = [&](const std::string& key) {
      return index.Find(row.hash(key), [&](size_t p) { return keys[p] == key; });
    };
    EXPECT_EQ(find("absent"), KeyIndex::kNone) << row.name;
    for (size_t i = 0; i < 3000; ++i) {
      const std::string key = std::to_string(i % 2000) + "k";  // the last 1000 repeat
      if (find(key) == KeyIndex::kNone) {
        index.Insert(row.hash(key), keys.size());
      }
      keys.push_back(key);
    }
    EXPECT_EQ(index.size(), 2000u) << row.name;
    for (size_t i = 0; i < 2000; ++i) {
      ASSERT_EQ(find(std::to_string(i) + "k"), i) << row.name;  // the first of its key
    }
    EXPECT_EQ(find("2000k"), KeyIndex::kNone) << row.name;
  }
}

// Tables of 2 MiB and more come from memory of their own (aligned, advised for huge pages):
// growing from a small table into such ones and between them keeps every key, and Prefetch
// is harmless on an empty index and on any hash.
TEST(KeyIndexTest, LargeTablesKeepEveryKey) {
  KeyIndex index;
  index.Prefetch(12345);
  for (size_t i = 0; i < 300000; ++i) {
    const uint64_t h = KeyIndex::Hash(std::to_string(i));
    index.Prefetch(h);
    index.Insert(h, i);
  }
  index.Reserve(1 << 20);  // 2 Mi slots of 16 bytes
  for (size_t i = 0; i < 300000; i += 7) {
    const std::string key = std::to_string(i);
    ASSERT_EQ(index.Find(KeyIndex::Hash(key), [&](size_t p) { return p == i; }), i) << key;
  }
  EXPECT_EQ(index.size(), 300000u);
}

// A large table growing key by key fills its successor on a thread while the keys inserted
// meanwhile wait with the recent ones: every key is found before, during and after, and
// with the switch off, or no thread to be had, the table grows at once, the same.
TEST(KeyIndexTest, LargeTablesGrowOnAThreadKeepingEveryKey) {
  const struct Row {
    const char* name;
    uint32_t slow;
    bool no_threads;
    bool ahead;
  } rows[] = {
      {"grown on a thread", 0, false, true},
      {"switched off", SlowBit(FastPath::kIndexGrowAhead), false, false},
      {"no thread to be had", 0, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const testing_support::FastPathsForced forced(row.slow);
    if (row.no_threads) SetThreadStartHook([] { return false; });
    const uint64_t taken = FastPathTaken(FastPath::kIndexGrowAhead);
    KeyIndex index;
    constexpr size_t kKeys = 600000;  // through tables of 2^17 to 2^21 slots
    auto find = [&](size_t key) {
      return index.Find(KeyIndex::Hash(std::to_string(key)), [&](size_t p) { return p == key; });
    };
    for (size_t i = 0; i < kKeys; ++i) {
      ASSERT_EQ(find(i), KeyIndex::kNone) << i;
      index.Insert(KeyIndex::Hash(std::to_string(i)), i);
      // The newest keys and a few old ones, whatever table holds them now.
      ASSERT_EQ(find(i), i);
      ASSERT_EQ(find(i / 3), i / 3);
    }
    SetThreadStartHook(nullptr);
    EXPECT_EQ(index.size(), kKeys);
    for (size_t i = 0; i < kKeys; ++i) ASSERT_EQ(find(i), i) << i;
    EXPECT_EQ(FastPathTaken(FastPath::kIndexGrowAhead) > taken, row.ahead);
    // Reserve waits for a successor being filled and keeps every key too.
    index.Reserve(2 * kKeys);
    for (size_t i = 0; i < kKeys; i += 101) ASSERT_EQ(find(i), i) << i;
  }
}

}  // namespace
}  // namespace vendrel
