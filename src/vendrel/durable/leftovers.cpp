#include "vendrel/durable/leftovers.h"

#include <dirent.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "vendrel/base/logging.h"
#include "vendrel/base/paths.h"
#include "vendrel/durable/safefile.h"
#include "vendrel/base/work_files.h"

namespace vendrel {

int RemoveLeftoverTemporaries(const std::string& target_path) {
  std::string target, err;
  if (!ResolveTarget(target_path, &target, &err)) return 0;
  const std::string dir = DirName(target);
  const std::string base = BaseName(target);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  // The names first, the removals after, so the listing is not read while it changes.
  std::vector<std::string> found;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (IsTemporaryFileOf(name, base)) found.emplace_back(name);
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& name : found) {
    const std::string path = JoinName(dir, name);
    if (::unlink(path.c_str()) == 0) {
      WriteLog("Removed '" + path + "', left by a run that was stopped");
      ++removed;
    }
  }
  return removed;
}

}  // namespace vendrel
