/*
 * Streams text through a staging buffer into a file beside the target, then swaps it in by rename.
 * Open settles the target and its mode, Write stages or writes, and Commit pushes out the rest,
 * syncs, closes and renames, in that order. An open descriptor marks a write in progress: a failed
 * write, Abort or Commit gives it up, so further writes fail with EBADF until Open is called
 * again.
 */
#include "vendrel/safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "vendrel/logging.h"
#include "vendrel/paths.h"

namespace vendrel {
namespace {

constexpr size_t kFlushAt = 1 << 20;

// Follows a chain of symbolic links to the file that is to be replaced; the final name may
// not exist yet (a dangling link creates its target).
std::string ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return current;
    std::string target(buf.data(), static_cast<size_t>(n));
    // A relative link target counts from the link's own directory, not the working directory:
    // /etc/a pointing to b/c becomes /etc/b/c.
    if (!target.empty() && target[0] != '/') {
      std::string dir = DirName(current);
      target = (dir == "/" ? "/" : dir + "/") + target;
    }
    current = target;
  }
  return current;
}

// The mask can be read only by setting it. Without the lock, a second caller could read the
// temporary 0 and restore that last, leaving the process with no mask.
mode_t CurrentUmask() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

SafeFileWriter::~SafeFileWriter() { Abort(); }

bool SafeFileWriter::Open(const std::string& path, mode_t new_mode, std::string* err) {
  Abort();
  shown_path_ = path;
  target_ = ResolveLinks(path);
  pending_.clear();

  // The mask is applied by hand because fchmod ignores it; the in-place open below passes plain
  // new_mode, as the kernel masks that itself.
  mode_t mode = new_mode & ~CurrentUmask();
  struct stat st;
  bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists) mode = st.st_mode & 07777;
  if (exists && S_ISDIR(st.st_mode)) {
    *err = FileOpError("open", path, EISDIR);
    return false;
  }

  std::string pattern = DirName(target_) + "/." + BaseName(target_) + ".tmp-XXXXXX";
  // mkostemp overwrites the X's with the chosen name, so it needs a writable, null-terminated
  // copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) {
    temp_path_ = name.data();
    if (::fchmod(fd, mode) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(temp_path_.c_str());
      temp_path_.clear();
      *err = FileOpError("chmod", path, e);
      return false;
    }
    if (exists) {
      // Keep the owner where we may (as root); elsewhere this fails harmlessly.
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      }
    }
    fd_ = fd;
    in_place_ = false;
    return true;
  }

  // No temporary file can be made here (a read-only directory, say): write in place.
  fd = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, new_mode);
  if (fd < 0) {
    *err = FileOpError("open", path, errno);
    return false;
  }
  fd_ = fd;
  in_place_ = true;
  return true;
}

bool SafeFileWriter::WriteRaw(std::string_view data, std::string* err) {
  if (const int error_number = WriteAll(fd_, data); error_number != 0) {
    *err = FileOpError("write", shown_path_, error_number);
    return false;
  }
  return true;
}

bool SafeFileWriter::Flush(std::string* err) {
  bool ok = WriteRaw(pending_, err);
  pending_.clear();
  return ok;
}

bool SafeFileWriter::Write(std::string_view data, std::string* err) {
  if (fd_ < 0) {
    *err = FileOpError("write", shown_path_, EBADF);
    return false;
  }
  // With 1,000,000 bytes pending, 48,575 more are staged; 48,576 reach the limit, so the pending
  // bytes go out first, keeping the order, and then the new ones.
  if (pending_.size() + data.size() < kFlushAt) {
    pending_.append(data);
    return true;
  }
  // Large pieces go straight to the file rather than through the staging buffer.
  if (!Flush(err) || !WriteRaw(data, err)) {
    Abort();
    return false;
  }
  return true;
}

bool SafeFileWriter::Commit(std::string* err) {
  if (fd_ < 0) {
    *err = FileOpError("write", shown_path_, EBADF);
    return false;
  }
  if (!Flush(err)) {
    Abort();
    return false;
  }
  // Syncing before the rename keeps the target's name from pointing at contents not yet on disk.
  // EINVAL means the descriptor cannot be synced, as with a pipe written in place.
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    *err = FileOpError("sync", shown_path_, errno);
    Abort();
    return false;
  }
  // Given up before close, so that a later Abort cannot close a number that has since been reused.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    *err = FileOpError("close", shown_path_, errno);
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    temp_path_.clear();
    return false;
  }
  if (!in_place_) {
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
      *err = FileOpError("rename", shown_path_, errno);
      ::unlink(temp_path_.c_str());
      temp_path_.clear();
      return false;
    }
    // Cleared so the destructor's Abort has no temporary name to unlink.
    temp_path_.clear();
    // Makes the rename itself durable; its failure goes unreported, since the new file is already
    // in place.
    SyncDirectory(DirName(target_));
  }
  return true;
}

void SafeFileWriter::Abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    temp_path_.clear();
  }
  pending_.clear();
}

bool ReplaceFile(const std::string& path, std::string_view text, mode_t new_mode,
                 std::string* err) {
  SafeFileWriter writer;
  if (!writer.Open(path, new_mode, err)) return false;
  if (!writer.Write(text, err)) return false;
  return writer.Commit(err);
}

}  // namespace vendrel
