// The index of fixed-size slots: every key found at its own position whatever its hash, also
// when all hashes are the same or fall at the end of the table, through every growth, also
// into tables of their own memory.
#include "vendrel/formats/keyindex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace vendrel
