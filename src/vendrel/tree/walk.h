// The directory walk of generation: the root first under its path as given, then each
// directory's names in ascending byte order, depth first, every directory before its
// contents. The walk is relative: each directory is opened from its parent's descriptor
// without following a link, so no path is resolved from its start, a link swapped in for a
// directory is never followed, and neither the length of a path nor the depth of the tree
// is limited. The walk holds a descriptor per level of its current path while they fit in
// its budget (see ReleaseFunc); deeper, it lets go of the oldest levels but the root and
// reaches each again on its way back up, through ".." of the level below or else down from
// the root by the names of its path, no link followed either way, and only when the
// directory reached is the one it let go of (device and inode). Entries are handed out with
// their open directory, so that whoever measures them later opens them the same way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vendrel {

// An open directory of a walk; the descriptor closes with the last reference. The walk
// holds the directories of its current path; whoever keeps a reference to one after the
// walk has left it (a file handed out for measuring) keeps it open.
// On a cache line of its own: the count of references a shared pointer keeps beside it is
// written for every file handed on (the walk takes one, the owner drops it), while every
// measuring worker reads the directory for every file; on one line, each read would wait
// for those writes.
class alignas(64) Directory {
 public:
  explicit Directory(int fd);  // takes the descriptor over
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  int fd() const { return fd_; }
  // Never the same for two directories of the process, even where one is made at the
  // address of one freed before it; never 0.
  uint64_t serial() const { return serial_; }
  // Directories of walks open now, in the whole process.
  static size_t OpenCount() { return open_count_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  uint64_t serial_;
  static std::atomic<size_t> open_count_;
  static std::atomic<uint64_t> made_;
};
using DirectoryRef = std::shared_ptr<const Directory>;

// What the listing (or the status query, where the listing does not say) showed an entry
// to be, its link not followed.
enum class EntryType : unsigned char { kUnknown, kRegular, kDirectory, kSymlink, kOther };

// How to reach an entry again: `name` relative to `dir`, or, when `dir` is null, relative to
// the working directory (the root: its path as given).
struct EntryLocation {
  DirectoryRef dir;
  std::string name;
  EntryType type = EntryType::kUnknown;
};

// What the walk knows of an entry.
struct WalkInfo {
  std::string name;           // the last element of the entry's path
  bool is_directory = false;  // a symbolic link is a directory only as the root
  EntryLocation location;     // of an entry that is not a directory
};

// Called once per entry, in walk order. `info` is null when the entry could not be
// examined; `failure` is empty unless the entry could not be examined ("lstat PATH:
// reason") or a directory could not be opened or listed ("open PATH: reason", "readdir
// PATH: reason"; also "open PATH: Too many open files" when the descriptors run out). After
// a failure the walk goes on with the next entry; a directory that could not be opened or
// listed is not entered. A directory replaced by something else between its listing and
// its opening is visited as what it has become. A level the walk let go of and cannot reach
// again (moved or replaced meanwhile) fails each of its remaining entries with "lstat PATH:
// reason" ("No such file or directory" where another directory stands in its place).
using WalkFunc =
    std::function<void(const std::string& path, const WalkInfo* info, const std::string& failure)>;

// Called when the walk is about to open a directory while its directories open (those of
// its path it holds and those still referenced by entries handed out) take up all the
// descriptors it may use: the process's limit of open descriptors but a reserve of half of
// it, at most 320 (left for measuring threads that share the table, and the rest of the
// process) and at least 9 (what the rest of the process may hold at once). Before that, the
// walk lets go of the oldest levels of its path while its own would take the budget up.
// It should drop references it holds and return true, or false when it holds none; the walk
// then opens the directory, or reports that the descriptors ran out, which happens only
// where the budget cannot hold the root, the directory the walk is in and the one it opens:
// so at the same entry for a given limit and tree, whoever holds references.
using ReleaseFunc = std::function<bool()>;

// Asked of each entry below the root, in walk order, before it is examined further: whether
// the walk visits it. `rel` is the entry's path below the root as RelativeToRoot gives it
// (its names joined by "/"; for a root that is not a directory, its name). A directory the filter turns down is neither
// opened nor reported, nor anything below it; an entry that is not a directory, or that could
// not be examined, is not reported. The root directory is always visited.
using WalkFilter = std::function<bool(std::string_view rel, bool is_directory)>;

// The path below the root of an entry the walk reached as `path`, `clean_root` being CleanPath
// of the root as given: the text after the root and its separator, names joined by "/"
// ("a/b.csv" for "src/a/b.csv" below "src", "/a" below "/", any path below "."). For the root
// itself, and for a path that does not lie below `clean_root`, `name`, the entry's name: a
// source that is one file is known by its name, as in "one.csv" for "./data/one.csv". The one
// answer for every task that names or orders files by their place in the tree (the names of
// resources, UPDATE's state, the ranges of a plan).
std::string_view RelativeToRoot(std::string_view clean_root, std::string_view path,
                                std::string_view name);

// The order of the walk on paths below its root (as RelativeToRoot gives them): element by
// element, each in ascending byte order, a directory's contents where its name falls.
// Negative, 0, positive. UPDATE's state and the ranges of a plan are kept in this order.
int CompareWalkOrder(std::string_view a, std::string_view b);

// Sets `*slot`, a text reused from entry to entry (a batch's, a measuring job's), to `path`,
// keeping its room as long as that is not more than twice the path and kRoomKept: so a few
// hundred slots cost a few hundred short paths, not as many of the deepest path met.
inline constexpr size_t kRoomKept = 4096;
void AssignPath(std::string* slot, std::string_view path);

// The measuring threads that may share the walk's descriptor table, each with a file open,
// within the reserve the walk leaves them (see ReleaseFunc): at least 1, all that may be
// asked for under most limits (312 from a limit of 640 on).
size_t SharedTableThreads();

// The names in the directory at `path` (all but "." and ".."), in ascending byte order: the
// listing the walk makes of each directory it enters. `path` is opened as the walk's root
// is, a link to a directory followed. False, with `*failure` ("open PATH: reason",
// "readdir PATH: reason"), when it cannot be opened or listed.
bool ListDirectoryNames(const std::string& path, std::vector<std::string>* names,
                        std::string* failure);

// Walks the tree at `root`. The root is visited under `root` exactly as given, and is
// walked as a directory when it is one or a symbolic link to one; the paths below it are
// `root` joined with the names by "/" and cleaned by CleanPath (paths.h). The root's name is
// BaseName(root). Once `*stop` (when given) is true, the walk ends before its next entry.
// With `filter`, only the entries it lets through are visited.
void Walk(const std::string& root, const WalkFunc& fn, const ReleaseFunc& release = nullptr,
          const std::atomic<bool>* stop = nullptr, const WalkFilter& filter = nullptr);

}  // namespace vendrel
