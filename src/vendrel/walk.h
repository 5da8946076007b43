// The directory walk of generation: the root first under its path as given, then each
// directory's names in ascending byte order, depth first, every directory before its
// contents. Entries are examined without following symbolic links, and only one directory's
// listing is read at a time; failures go to the callback, which decides what follows.
#pragma once

#include <functional>
#include <string>

namespace vendrel {

// What the walk knows of an entry.
struct WalkInfo {
  std::string name;           // the last element of the entry's path
  bool is_directory = false;  // a symbolic link is never a directory
};

// Called once per entry, in walk order, and once more per failure. `info` is null when the
// entry could not be examined; `failure` is empty unless the entry could not be examined
// ("lstat PATH: reason") or a directory could not be listed ("open PATH: reason",
// "readdir PATH: reason"). After a failure the walk goes on with the next entry; a directory
// that could not be listed is not entered.
using WalkFunc =
    std::function<void(const std::string& path, const WalkInfo* info, const std::string& failure)>;

// Walks the tree at `root`. The root is visited under `root` exactly as given; the paths
// below it are `root` joined with the names by "/" and cleaned by CleanPath (paths.h). The
// root's name is BaseName(root).
void Walk(const std::string& root, const WalkFunc& fn);

}  // namespace vendrel
