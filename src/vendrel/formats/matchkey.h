// How a file is matched to a resource: the key of a DocumentName and Url pair (a file's Url
// is FileUrl of its name, vendrel.h), and an index of a list by those keys. Generation
// replaces the first resource of a file's key; VERIFY compares a file with that same
// resource. Pure functions, any thread; IndexMatchKeys starts threads of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/formats/keyindex.h"
#include "vendrel/formats/vendrel.h"

namespace vendrel {

// The key under which a resource is matched: its DocumentName and Url in the form in which
// they are written (ToValidUtf8), so that a name read back from a definition matches the
// name of the file it came from. Equal keys mean equal written pairs.
std::string MatchKey(std::string_view DocumentName, std::string_view Url);
std::string MatchKey(const Resource& r);

// Whether `key` is the match key of a resource named `name` (in ASCII, so its own written
// form) with the Url FileUrl(name), without building that key.
bool IsFileKeyOfAscii(std::string_view key, std::string_view name);

// Whether every byte of `s` is ASCII.
bool IsAscii(std::string_view s);

// Indexes entries 0 to n - 1 of a list by their match keys, `key(i)` giving entry i's: each
// key in `*index` (empty) to its first entry; later entries of a key are not indexed. The
// keys are hashed in chunks on up to `threads` threads, so `key` must be safe to call from
// several threads at once, and indexed in list order. With `first`, its element i says
// whether entry i is the first of its key.
void IndexMatchKeys(size_t n, const std::function<std::string(size_t)>& key, size_t threads,
                    KeyIndex* index, std::vector<char>* first = nullptr);

}  // namespace vendrel
