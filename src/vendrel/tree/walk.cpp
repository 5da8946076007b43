#include "vendrel/tree/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "vendrel/base/failure_text.h"
#include "vendrel/base/paths.h"

namespace vendrel {

std::atomic<size_t> Directory::open_count_{0};
std::atomic<uint64_t> Directory::made_{0};

Directory::Directory(int fd)
    : fd_(fd), serial_(made_.fetch_add(1, std::memory_order_relaxed) + 1) {
  open_count_.fetch_add(1, std::memory_order_relaxed);
}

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
// Descriptors left to the rest of the process, at fewest, under a small limit: the standard
// streams (3), generation's lock and output files (2), the pool's process handle (1), a
// listing (1), a file measured on the owner's thread (1), and one the C library opens for
// itself (the time zone, the count of CPUs) (1). The directories get what is left, so the
// descriptors run out at a count of directories, never in a system call, and so at the same
// entry whatever the threads. Workers sharing the table get the rest of the reserve, and are
// no more than it holds (SharedTableThreads).
constexpr size_t kFewestReserved = 9;

struct DirEntry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

// One directory being walked: where its path ends in the walk's path, its descriptor and its
// sorted names, consumed in order. A frame the walk has let go of has no descriptor, but the
// identity it had, by which it is known again when the walk comes back to it. Frames hold no
// path of their own: the walk's one path holds every frame's as a prefix, so a deep tree costs
// its deepest path once, not once a level.
struct Frame {
  size_t prefix = 0;  // the length of its path and the separator its names follow, in path_
  std::string name;   // its name in its parent, opened from there (unused for the root)
  DirectoryRef dir;  // null while let go, and once it could not be reached again
  dev_t dev = 0;
  ino_t ino = 0;
  int unreachable = 0;  // why it could not be reached again (an errno value), or 0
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

// The process's limit of open descriptors, or 0 for none.
size_t DescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(limit.rlim_cur);
}

// Of a limit of `all` descriptors, those left to the rest of the process: half, at most
// kReservedDescriptors and at least kFewestReserved.
size_t Reserve(size_t all) {
  return std::min(kReservedDescriptors, std::max(all / 2, kFewestReserved));
}

// The directories a walk may hold open: all but the reserve.
size_t DirectoryBudget() {
  const size_t all = DescriptorLimit();
  if (all == 0) return static_cast<size_t>(-1);
  return all > Reserve(all) ? all - Reserve(all) : 0;
}

// Whether the open directory `fd` is the one `frame` was.
bool IsFrame(int fd, const Frame& frame) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == frame.dev && st.st_ino == frame.ino;
}

int OpenDirectoryAt(int parent, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(parent, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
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

// What the names below the clean directory `dir` follow: nothing for ".", "/" for "/", else
// `dir` and "/". The names are single elements, so the join needs no cleaning.
std::string NamesPrefix(const std::string& dir) {
  if (dir == ".") return std::string();
  if (dir == "/") return dir;
  return dir + "/";
}

class Walker {
 public:
  Walker(const WalkFunc& fn, const ReleaseFunc& release, const std::atomic<bool>* stop,
         const WalkFilter& filter)
      : fn_(fn), release_(release), stop_(stop), filter_(filter), budget_(DirectoryBudget()) {}

  void Run(const std::string& root);

 private:
  // Opens `name` in `parent` (AT_FDCWD for the root, whose link is followed) as a directory
  // and lists it into `frame`. False with `failure` set, or with `*not_directory` when
  // `name` turned out not to be a directory (the only way a link is met here).
  bool Open(int parent, const std::string& name, bool follow, const std::string& path,
            Frame* frame, bool* not_directory, std::string* failure);

  // Makes room within the budget for one more directory: lets go of the oldest frames held
  // (never the root, nor the top) while the walk's own would take the budget up, then asks
  // for the directories of entries handed out. False when there is no room.
  bool MakeRoom();
  // Reaches the let-go frame `stack_[index]` again, the frame above it being the top: through
  // ".." of the top's directory, else down from the root by the names of its path, and only
  // when the directory reached is the one it was; otherwise it is left unreachable.
  void ReachAgain(size_t index);

  const WalkFunc& fn_;
  const ReleaseFunc& release_;
  const std::atomic<bool>* const stop_;
  const WalkFilter& filter_;
  const size_t budget_;
  std::vector<Frame> stack_;
  // The path of the entry visited last, every frame's path (and separator) a prefix of it.
  std::string path_;
  // Frames [1, first_held_) are let go; the root and the frames from first_held_ on are held.
  size_t first_held_ = 1;
};

bool Walker::MakeRoom() {
  while (stack_.size() > first_held_ + 1 && 1 + stack_.size() - first_held_ >= budget_) {
    Frame& oldest = stack_[first_held_++];
    struct stat st;
    if (::fstat(oldest.dir->fd(), &st) == 0) {
      oldest.dev = st.st_dev;
      oldest.ino = st.st_ino;
    } else {
      oldest.unreachable = errno;
    }
    oldest.dir.reset();  // entries handed out may keep it open a while longer
  }
  while (Directory::OpenCount() >= budget_ && release_ && release_()) {
  }
  return Directory::OpenCount() < budget_;
}

void Walker::ReachAgain(size_t index) {
  Frame& frame = stack_[index];
  if (frame.unreachable != 0) return;
  Frame& below = stack_[index + 1];
  if (below.dir && MakeRoom()) {
    const int fd = OpenDirectoryAt(below.dir->fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && IsFrame(fd, frame)) {
      frame.dir = std::make_shared<const Directory>(fd);
      return;
    }
    if (fd >= 0) ::close(fd);
  }
  // Moved, or its ".." not searchable: down from the root, every step without following a
  // link, holding two directories at a time. The frame below is done with and lets go first.
  below.dir.reset();
  DirectoryRef at = stack_[0].dir;
  int error = 0;
  for (size_t i = 1; i <= index && at; ++i) {
    int fd = -1;
    if (!MakeRoom()) {
      error = EMFILE;
    } else if ((fd = OpenDirectoryAt(at->fd(), stack_[i].name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
      error = errno;
    }
    at = fd >= 0 ? std::make_shared<const Directory>(fd) : nullptr;
  }
  if (at && IsFrame(at->fd(), frame)) {
    frame.dir = std::move(at);
    return;
  }
  // Not the directory walked (it was moved or replaced meanwhile): nothing is there for it.
  frame.unreachable = error != 0 ? error : ENOENT;
}

bool Walker::Open(int parent, const std::string& name, bool follow, const std::string& path,
                  Frame* frame, bool* not_directory, std::string* failure) {
  *not_directory = false;
  if (!MakeRoom()) {
    *failure = FileOpError("open", path, EMFILE);
    return false;
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const int fd = OpenDirectoryAt(parent, name.c_str(), flags);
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
    if (!Open(AT_FDCWD, root, /*follow=*/true, root, &frame, &not_directory, &failure) &&
        !not_directory) {
      fn_(root, &root_info, failure);
      return;
    }
    if (not_directory) root_info.is_directory = false;
  }
  if (!root_info.is_directory) {
    if (filter_ && !filter_(root_info.name, false)) return;
    root_info.location = EntryLocation{nullptr, root, TypeOfMode(st.st_mode)};
    fn_(root, &root_info, std::string());
    return;
  }
  fn_(root, &root_info, std::string());
  path_ = NamesPrefix(CleanPath(root));
  frame.prefix = path_.size();
  const size_t root_prefix = frame.prefix;
  stack_.push_back(std::move(frame));

  while (!stack_.empty()) {
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) return;
    Frame& top = stack_.back();
    if (top.next == top.entries.size()) {
      // Back to a parent let go of (never the root, which is held to the end)?
      if (stack_.size() >= 3 && stack_.size() - 2 < first_held_) {
        ReachAgain(stack_.size() - 2);
        first_held_ = stack_.size() - 2;
      }
      stack_.pop_back();
      continue;
    }
    DirEntry& entry = top.entries[top.next++];
    path_.resize(top.prefix);
    path_.append(entry.name);
    // The path below the root, as RelativeToRoot gives it.
    const std::string_view rel = std::string_view(path_).substr(root_prefix);
    if (!top.dir) {  // let go of, and not to be reached again
      if (filter_ && !filter_(rel, false)) continue;
      fn_(path_, nullptr, FileOpError("lstat", path_, top.unreachable));
      continue;
    }
    EntryType type = TypeOfDirent(entry.type);
    if (type == EntryType::kUnknown) {
      if (::fstatat(top.dir->fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (filter_ && !filter_(rel, false)) continue;
        fn_(path_, nullptr, FileOpError("lstat", path_, error));
        continue;
      }
      type = TypeOfMode(st.st_mode);
    }
    if (filter_ && !filter_(rel, type == EntryType::kDirectory)) continue;
    if (type == EntryType::kDirectory) {
      WalkInfo info{entry.name, true, {}};
      Frame child;
      child.name = entry.name;
      if (Open(top.dir->fd(), entry.name, /*follow=*/false, path_, &child, &not_directory,
               &failure)) {
        fn_(path_, &info, std::string());
        path_.push_back('/');
        child.prefix = path_.size();
        // `top` moves with the push; it is not used after it.
        stack_.push_back(std::move(child));
        continue;
      }
      if (!not_directory) {
        fn_(path_, &info, failure);
        continue;
      }
      // No longer a directory: visited as what it is now, the link (if one) not followed.
      type = ::fstatat(top.dir->fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                 ? TypeOfMode(st.st_mode)
                 : EntryType::kUnknown;
    }
    WalkInfo info{entry.name, false, EntryLocation{top.dir, std::move(entry.name), type}};
    fn_(path_, &info, std::string());
  }
}

}  // namespace

std::string_view RelativeToRoot(std::string_view clean_root, std::string_view path,
                                std::string_view name) {
  // The walk joins "." with a name as the bare name, "/" as "/" and the name, any other
  // directory with "/" between.
  if (clean_root == ".") return path == "." ? name : path;
  if (clean_root == "/") return path.size() > 1 && path[0] == '/' ? path.substr(1) : name;
  if (path.size() > clean_root.size() + 1 && path.compare(0, clean_root.size(), clean_root) == 0 &&
      path[clean_root.size()] == '/') {
    return path.substr(clean_root.size() + 1);
  }
  return name;
}

int CompareWalkOrder(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  // The element that ends here comes first: "a/b" before "a.txt", as the walk enters "a"
  // before it meets "a.txt".
  if (a[i] == '/') return -1;
  if (b[i] == '/') return 1;
  return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
}

void AssignPath(std::string* slot, std::string_view path) {
  if (slot->capacity() > kRoomKept && slot->capacity() / 2 > path.size()) {
    std::string(path).swap(*slot);
    return;
  }
  slot->assign(path);
}

bool ListDirectoryNames(const std::string& path, std::vector<std::string>* names,
                        std::string* failure) {
  const int fd = OpenDirectoryAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *failure = FileOpError("open", path, errno);
    return false;
  }
  const Directory dir(fd);
  std::vector<DirEntry> entries;
  if (!ListDirectory(dir, path, &entries, failure)) return false;
  names->clear();
  names->reserve(entries.size());
  for (DirEntry& entry : entries) names->push_back(std::move(entry.name));
  return true;
}

size_t SharedTableThreads() {
  const size_t all = DescriptorLimit();
  if (all == 0) return static_cast<size_t>(-1);
  // The fewest reserved count one file on the owner's thread and the pool's process handle,
  // which a pool on the shared table does without: its room goes to one more thread.
  return Reserve(all) > kFewestReserved ? Reserve(all) - kFewestReserved + 1 : 1;
}

void Walk(const std::string& root, const WalkFunc& fn, const ReleaseFunc& release,
          const std::atomic<bool>* stop, const WalkFilter& filter) {
  Walker(fn, release, stop, filter).Run(root);
}

}  // namespace vendrel
