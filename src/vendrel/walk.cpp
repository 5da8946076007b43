#include "vendrel/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "vendrel/logging.h"
#include "vendrel/paths.h"

namespace vendrel {
namespace {

struct DirEntry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

// One directory being walked: its cleaned path and its sorted names, consumed in order.
struct Frame {
  std::string path;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

// Reads the names of the directory at `path` (all but "." and ".."), sorted in ascending
// byte order. The directory is closed before this returns, so the walk never holds more than
// one descriptor however deep the tree.
bool ListDirectory(const std::string& path, std::vector<DirEntry>* entries,
                   std::string* failure) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    *failure = FileOpError("open", path, errno);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        *failure = FileOpError("readdir", path, errno);
        ok = false;
      }
      break;
    }
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    entries->push_back(DirEntry{n, d->d_type});
  }
  ::closedir(dir);
  if (!ok) return false;
  // std::string compares its bytes as unsigned char, which is the byte order wanted here.
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

// `dir` is already clean and `name` is a single element, so the join needs no cleaning
// beyond the two special cases of "." and "/".
std::string JoinClean(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir == "/") return "/" + name;
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir).push_back('/');
  path.append(name);
  return path;
}

}  // namespace

void Walk(const std::string& root, const WalkFunc& fn) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    fn(root, nullptr, FileOpError("lstat", root, errno));
    return;
  }
  const WalkInfo root_info{BaseName(root), S_ISDIR(st.st_mode)};
  fn(root, &root_info, std::string());
  if (!root_info.is_directory) return;

  std::vector<Frame> stack;
  // Lists a directory that was just visited; its contents come next, before its siblings.
  auto enter = [&](const std::string& shown_path, std::string clean_path, const WalkInfo& info) {
    Frame frame;
    frame.path = std::move(clean_path);
    std::string failure;
    if (!ListDirectory(shown_path, &frame.entries, &failure)) {
      fn(shown_path, &info, failure);
      return;
    }
    stack.push_back(std::move(frame));
  };
  enter(root, CleanPath(root), root_info);

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    DirEntry& entry = top.entries[top.next++];
    std::string path = JoinClean(top.path, entry.name);
    WalkInfo info{std::move(entry.name), entry.type == DT_DIR};
    if (entry.type == DT_UNKNOWN) {
      if (::lstat(path.c_str(), &st) != 0) {
        fn(path, nullptr, FileOpError("lstat", path, errno));
        continue;
      }
      info.is_directory = S_ISDIR(st.st_mode);
    }
    fn(path, &info, std::string());
    // `top` may move when a frame is pushed; it is not used after this point.
    if (info.is_directory) enter(path, path, info);
  }
}

}  // namespace vendrel
