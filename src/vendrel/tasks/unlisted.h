// The entries of a walk that could not be listed or examined, by their path below the source
// root, and the resources that may lie below them: those a file could have (FileCanHave)
// whose name, under `names = path`, is such an entry's path or lies below it. VERIFY reports
// such resources as unreadable rather than missing, PRUNE keeps them. One thread; the paths
// are compared in their written form (ToValidUtf8), as resource names are.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "vendrel/formats/naming.h"

namespace vendrel {

// Whether a file could have the resource named `name` with `url` under `key`: its Url is
// FileUrl(name) and, under kName, the name has one element. A later file never matches any
// other resource, whatever the tree holds.
bool FileCanHave(std::string_view name, std::string_view url, NameKey key);

class UnlistedEntries {
 public:
  // A failure of the walk at `path` (as walked, below or at the root `clean_root`, CleanPath
  // of the source): a directory that could not be opened or listed, or an entry that could
  // not be examined (which may be a directory). The root itself stands over every path.
  void Add(std::string_view clean_root, const std::string& path, const std::string& failure);

  bool empty() const { return failures_.empty(); }
  size_t size() const { return failures_.size(); }

  // The failure of the entry at `relative` (a path below the root, "/" between its
  // elements) or of one of the directories above it; null when there is none.
  const std::string* Over(std::string_view relative) const;

 private:
  std::unordered_map<std::string, std::string> failures_;  // relative path -> failure
};

}  // namespace vendrel
