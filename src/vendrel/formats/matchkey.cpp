#include "vendrel/formats/matchkey.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "vendrel/formats/json.h"
#include "vendrel/base/ordered.h"

namespace vendrel {

// Writing turns every invalid UTF-8 byte into U+FFFD, so comparing raw names would never
// match a name read back from the file, and the resource would be appended again on every
// run. The length prefix keeps ("ab", "c") apart from ("a", "bc").
std::string MatchKey(std::string_view DocumentName, std::string_view Url) {
  const std::string name = ToValidUtf8(DocumentName);
  const std::string url = ToValidUtf8(Url);
  std::string key = std::to_string(name.size());
  key.reserve(key.size() + 1 + name.size() + url.size());
  key.push_back(':');
  key.append(name).append(url);
  return key;
}

std::string MatchKey(const Resource& r) { return MatchKey(r.DocumentName, r.Url); }

bool IsAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool IsFileKeyOfAscii(std::string_view key, std::string_view name) {
  // An ASCII name is its own valid form: the key is its length, ':', the name and the URL.
  char digits[24];
  const size_t d = static_cast<size_t>(
      std::to_chars(digits, digits + sizeof digits, name.size()).ptr - digits);
  const size_t n = name.size();
  const size_t s = kFileScheme.size();
  return key.size() == d + 1 + n + s + n && key.compare(0, d, digits, d) == 0 &&
         key[d] == ':' && key.compare(d + 1, n, name) == 0 &&
         key.compare(d + 1 + n, s, kFileScheme) == 0 && key.compare(d + 1 + n + s, n, name) == 0;
}

// How many keys ahead IndexMatchKeys fetches the index's slots.
constexpr size_t kIndexAhead = 16;

void IndexMatchKeys(size_t n, const std::function<std::string(size_t)>& key, size_t threads,
                    KeyIndex* index, std::vector<char>* first) {
  if (first != nullptr) first->assign(n, 0);
  if (n == 0) return;
  index->Reserve(n);
  constexpr size_t kChunk = 8192;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<uint64_t> hashes(n);
  RunOrdered(
      chunks, threads, threads,
      [&](size_t c) {
        for (size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
          hashes[i] = KeyIndex::Hash(key(i));
        }
      },
      [&](size_t c) {
        const size_t to = std::min(n, (c + 1) * kChunk);
        for (size_t i = c * kChunk; i < to; ++i) {
          // The table is larger than the caches: its slots are fetched a few keys ahead.
          if (i + kIndexAhead < to) index->Prefetch(hashes[i + kIndexAhead]);
          // A hash met again is settled by the keys themselves, made only then.
          const auto same = [&](size_t p) { return key(p) == key(i); };
          if (index->Find(hashes[i], same) != KeyIndex::kNone) continue;
          index->Insert(hashes[i], i);
          if (first != nullptr) (*first)[i] = 1;
        }
        return true;
      });
}

}  // namespace vendrel
