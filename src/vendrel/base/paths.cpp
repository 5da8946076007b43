/*
 * Paths are split, trimmed and joined here purely as text, and each result is a new string.
 * CleanPath keeps a stack of elements and rebuilds the path from it; AbsolutePath only puts the
 * working directory in front and leaves the rest to CleanPath. BaseName and DirName search for
 * separators from the end and leave inner "." and ".." elements alone.
 */
#include "vendrel/base/paths.h"

#include <vector>

namespace vendrel {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is not cancelled by the next one: "a/../../b" pops "a", then keeps the second
      // "..", giving "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (rooted || k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  const size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  const size_t slash = path.rfind('/', end);
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return std::string(path.substr(start, end + 1 - start));
}

std::string JoinName(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (dir != "/") joined += '/';
  joined += name;
  return joined;
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Searching back from the slash skips a doubled one: in "a//b" slash is 2 and end is 0, giving
  // "a".
  const size_t end = path.find_last_not_of('/', slash);
  if (end == std::string_view::npos) return "/";
  return std::string(path.substr(0, end + 1));
}

std::string AbsolutePath(std::string_view path, std::string_view cwd) {
  // An empty path with a known cwd gives the cleaned cwd.
  if ((!path.empty() && path.front() == '/') || cwd.empty()) return CleanPath(path);
  std::string joined(cwd);
  joined.push_back('/');
  joined.append(path);
  return CleanPath(joined);
}

}  // namespace vendrel
