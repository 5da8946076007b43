#include "vendrel/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "vendrel/logging.h"
#include "vendrel/paths.h"

namespace vendrel {

std::atomic<size_t> Directory::open_count_{0};

Directory::Directory(int fd) : fd_(fd) { open_count_.fetch_add(1, std::memory_order_relaxed); }

Directory::~Directory() {
  ::close(fd_);
  open_count_.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

// Descriptors left to the rest of the process, at most. Measuring workers that share this
// table (worker_tables.h: in a ThreadSanitizer build, or where the system refuses tables of
// their own) hold one file open each, up to 256 of them; the rest of the process a few more
// (standard streams, log, lock and output files, the pool's process handle, the owner's
// file, a listing, the progress count's directory). Workers with tables of their own open
// nothing here, and need none of the 256: the reserve stays, so that the descriptors run out
// at the same point with either table.
constexpr size_t kReservedDescriptors = 320;

struct DirEntry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

// One directory being walked: its cleaned path, its descriptor and its sorted names,
// consumed in order.
struct Frame {
  std::string path;
  DirectoryRef dir;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

EntryType TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

EntryType TypeOfDirent(unsigned char type) {
  switch (type) {
    case DT_REG: return EntryType::kRegular;
    case DT_DIR: return EntryType::kDirectory;
    case DT_LNK: return EntryType::kSymlink;
    case DT_UNKNOWN: return EntryType::kUnknown;
    default: return EntryType::kOther;
  }
}

// The directories a walk may hold open: half the limit, or all but the reserve.
size_t DirectoryBudget() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return static_cast<size_t>(-1);
  }
  const size_t all = static_cast<size_t>(limit.rlim_cur);
  return all - std::min(kReservedDescriptors, all / 2);
}

// Reads the names of the open directory `dir` (all but "." and ".."), sorted in ascending
// byte order. The listing goes through a descriptor of its own, closed before this returns,
// so the directory's own descriptor stays free for opening its entries.
bool ListDirectory(const Directory& dir, const std::string& path, std::vector<DirEntry>* entries,
                   std::string* failure) {
  const int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    *failure = FileOpError("open", path, errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        *failure = FileOpError("readdir", path, errno);
        ok = false;
      }
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    entries->push_back(DirEntry{n, e->d_type});
  }
  ::closedir(d);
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

class Walker {
 public:
  Walker(const WalkFunc& fn, const ReleaseFunc& release, const std::atomic<bool>* stop)
      : fn_(fn), release_(release), stop_(stop), budget_(DirectoryBudget()) {}

  void Run(const std::string& root);

 private:
  // Opens `name` in `parent` (AT_FDCWD for the root, whose link is followed) as a directory
  // and lists it into `frame`. False with `failure` set, or with `*not_directory` when
  // `name` turned out not to be a directory (the only way a link is met here).
  bool Open(int parent, const std::string& name, bool follow, const std::string& path,
            Frame* frame, bool* not_directory, std::string* failure);

  const WalkFunc& fn_;
  const ReleaseFunc& release_;
  const std::atomic<bool>* const stop_;
  const size_t budget_;
  std::vector<Frame> stack_;
};

bool Walker::Open(int parent, const std::string& name, bool follow, const std::string& path,
                  Frame* frame, bool* not_directory, std::string* failure) {
  *not_directory = false;
  while (Directory::OpenCount() >= budget_ && release_ && release_()) {
  }
  if (Directory::OpenCount() >= budget_) {
    *failure = FileOpError("open", path, EMFILE);
    return false;
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(parent, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    // Replaced since the listing by a link (which O_NOFOLLOW refuses) or by a file?
    struct stat st;
    if ((error == ELOOP || error == ENOTDIR) &&
        ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      *not_directory = true;
      return false;
    }
    *failure = FileOpError("open", path, error);
    return false;
  }
  frame->dir = std::make_shared<const Directory>(fd);
  return ListDirectory(*frame->dir, path, &frame->entries, failure);
}

void Walker::Run(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    fn_(root, nullptr, FileOpError("lstat", root, errno));
    return;
  }
  WalkInfo root_info{BaseName(root), S_ISDIR(st.st_mode), {}};
  // The root given as a link to a directory is walked as that directory.
  struct stat target;
  if (S_ISLNK(st.st_mode) && ::stat(root.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    root_info.is_directory = true;
  }
  Frame frame;
  bool not_directory = false;
  std::string failure;
  if (root_info.is_directory) {
    frame.path = CleanPath(root);
    if (!Open(AT_FDCWD, root, /*follow=*/true, root, &frame, &not_directory, &failure) &&
        !not_directory) {
      fn_(root, &root_info, failure);
      return;
    }
    if (not_directory) root_info.is_directory = false;
  }
  if (!root_info.is_directory) {
    root_info.location = EntryLocation{nullptr, root, TypeOfMode(st.st_mode)};
    fn_(root, &root_info, std::string());
    return;
  }
  fn_(root, &root_info, std::string());
  stack_.push_back(std::move(frame));

  while (!stack_.empty()) {
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) return;
    Frame& top = stack_.back();
    if (top.next == top.entries.size()) {
      stack_.pop_back();
      continue;
    }
    DirEntry& entry = top.entries[top.next++];
    std::string path = JoinClean(top.path, entry.name);
    EntryType type = TypeOfDirent(entry.type);
    if (type == EntryType::kUnknown) {
      if (::fstatat(top.dir->fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fn_(path, nullptr, FileOpError("lstat", path, errno));
        continue;
      }
      type = TypeOfMode(st.st_mode);
    }
    if (type == EntryType::kDirectory) {
      WalkInfo info{entry.name, true, {}};
      Frame child;
      child.path = path;
      if (Open(top.dir->fd(), entry.name, /*follow=*/false, path, &child, &not_directory,
               &failure)) {
        fn_(path, &info, std::string());
        // `top` moves with the push; it is not used after it.
        stack_.push_back(std::move(child));
        continue;
      }
      if (!not_directory) {
        fn_(path, &info, failure);
        continue;
      }
      // No longer a directory: visited as what it is now, the link (if one) not followed.
      type = ::fstatat(top.dir->fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                 ? TypeOfMode(st.st_mode)
                 : EntryType::kUnknown;
    }
    WalkInfo info{entry.name, false, EntryLocation{top.dir, std::move(entry.name), type}};
    fn_(path, &info, std::string());
  }
}

}  // namespace

void Walk(const std::string& root, const WalkFunc& fn, const ReleaseFunc& release,
          const std::atomic<bool>* stop) {
  Walker(fn, release, stop).Run(root);
}

}  // namespace vendrel
