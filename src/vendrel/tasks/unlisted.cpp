/*
 * Keeps the failures of a walk by path below the root and finds the topmost one standing over a
 * given path. Lookups match whole path text, so Add has to store the written form that Over is
 * asked with.
 */
#include "vendrel/tasks/unlisted.h"

#include "vendrel/formats/json.h"
#include "vendrel/base/paths.h"
#include "vendrel/formats/vendrel.h"
#include "vendrel/tree/walk.h"

namespace vendrel {

bool FileCanHave(std::string_view name, std::string_view url, NameKey key) {
  if (name.empty()) return false;
  if (key == NameKey::kName && name.find('/') != std::string_view::npos) return false;
  // The size test runs first, so neither substr can start past the end of a short url and throw.
  return url.size() == kFileScheme.size() + name.size() &&
         url.substr(0, kFileScheme.size()) == kFileScheme &&
         url.substr(kFileScheme.size()) == name;
}

void UnlistedEntries::Add(std::string_view clean_root, const std::string& path,
                          const std::string& failure) {
  const std::string clean = CleanPath(path);
  // The root is stored as the empty path, which Over looks up before any other.
  const std::string relative =
      clean == clean_root ? std::string()
                          : ToValidUtf8(RelativeToRoot(clean_root, clean, BaseName(clean)));
  // emplace keeps the first failure when a path is added twice.
  failures_.emplace(relative, failure);
}

const std::string* UnlistedEntries::Over(std::string_view relative) const {
  if (failures_.empty()) return nullptr;
  auto failure_at = [this](std::string_view at) -> const std::string* {
    const auto it = failures_.find(std::string(at));
    return it == failures_.end() ? nullptr : &it->second;
  };
  // The root, then each directory from the top down, then the entry itself.
  if (const std::string* f = failure_at("")) return f;
  // For "a/b/c" this tries "a", then "a/b"; the full path is left to the last lookup.
  for (size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    if (const std::string* f = failure_at(relative.substr(0, slash))) return f;
  }
  return failure_at(relative);
}

}  // namespace vendrel
