#include "vendrel/durable/safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "vendrel/base/diskwrite.h"
#include "vendrel/base/failure_text.h"
#include "vendrel/base/fast_paths.h"
#include "vendrel/base/logging.h"
#include "vendrel/base/paths.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/base/textfile.h"
#include "vendrel/base/work_files.h"
#include "vendrel/base/write_all.h"

namespace vendrel {
namespace {

constexpr size_t kFlushAt = 1 << 20;
constexpr int kMaxLinks = 40;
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

// Writes all of `data` at `offset` of `fd`; 0 or the errno of the failure.
int WriteAllAt(int fd, std::string_view data, off_t offset) {
  if (data.empty()) return 0;
  if (::lseek(fd, offset, SEEK_SET) < 0) return errno;
  return WriteAll(fd, data);
}

}  // namespace

bool ResolveTarget(const std::string& path, std::string* target, std::string* err) {
  // Only a directory can stand under such a name, and a directory is never replaced. Where
  // something else stands before the slash, the system says what (a regular file: "Not a
  // directory"); where nothing does, no file can be made under that name.
  if (!path.empty() && path.back() == '/') {
    struct stat st;
    const int error = ::stat(path.c_str(), &st) != 0 && errno != ENOENT ? errno : EISDIR;
    *err = FileOpError("open", path, error);
    return false;
  }
  std::string current = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = current;
      return true;
    }
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) {
      *target = current;  // what cannot be read is left to the open that follows
      return true;
    }
    std::string link(buf.data(), static_cast<size_t>(n));
    if (!link.empty() && link[0] != '/') link = JoinName(DirName(current), link);
    current = link;
  }
  *err = FileOpError("open", path, ELOOP);
  return false;
}

SafeFileWriter::~SafeFileWriter() { Abort(); }

bool SafeFileWriter::Open(const std::string& path, mode_t new_mode, std::string* err) {
  Abort();
  shown_path_ = path;
  pending_.clear();
  in_place_ = false;
  written_ = writeback_from_ = 0;
  if (!ResolveTarget(path, &target_, err)) return false;

  mode_t mode = new_mode & ~CurrentUmask();
  struct stat st;
  bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists) mode = st.st_mode & 07777;
  // Renaming over a directory, a pipe or a device would replace the node itself.
  if (exists && !S_ISREG(st.st_mode)) {
    *err = NotRegularFileError(path, st.st_mode);
    return false;
  }

  const std::string dir = DirName(target_);
  const std::string pattern = JoinName(dir, WorkFileName(BaseName(target_), "XXXXXX"));
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd;
  int create_error;
  {
    // Created and registered for removal as one step: a stop signal between the two would
    // leave the file behind.
    StopHold hold;
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    create_error = errno;
    if (fd >= 0) {
      temp_path_ = name.data();
      temp_handle_ = RemoveAtEarlyExit(temp_path_);
    }
  }
  if (fd >= 0) {
    fd_ = fd;
    if (::fchmod(fd, mode) != 0) {
      *err = FileOpError("chmod", path, errno);
      Abort();
      return false;
    }
    if (exists) {
      // Keep the owner where we may (as root); elsewhere this fails harmlessly.
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      }
    }
    return true;
  }

  // The one case for writing in place: the directory's permissions refuse a new file while
  // the target exists and may be written. Every other failure leaves the target alone.
  if ((create_error == EACCES || create_error == EPERM) && exists && S_ISREG(st.st_mode)) {
    fd = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat opened;
    if (fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
      fd_ = fd;
      in_place_ = true;
      WriteLog("Writing '" + path + "' in place: " +
               FileOpError("no temporary file can be created in", dir, create_error));
      return true;
    }
    if (fd >= 0) ::close(fd);
  }
  *err = CannotCreateIn(dir, create_error);
  return false;
}

bool SafeFileWriter::WriteRaw(std::string_view data, std::string* err) {
  if (const int error_number = WriteAll(fd_, data); error_number != 0) {
    *err = FileOpError("write", shown_path_, error_number);
    return false;
  }
  written_ += static_cast<off_t>(data.size());
  // A large text starts on its way to the disk while the rest is written, and is made
  // durable piece by piece on a thread of its own, so the sync at Commit has little left to
  // wait for. The start's failures are Commit's to report, and so are the syncs'.
  constexpr off_t kWritebackStep = off_t{8} << 20;
  if (written_ - writeback_from_ >= kWritebackStep) {
    StartWriteback(fd_, writeback_from_, written_ - writeback_from_);
    if (FastPathOn(FastPath::kBackgroundSync)) {
      syncs_.Request(fd_);
      NoteFastPath(FastPath::kBackgroundSync);
    }
    writeback_from_ = written_;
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
  if (!WriteKeeping(data, err)) {
    Abort();
    return false;
  }
  return true;
}

bool SafeFileWriter::WriteKeeping(std::string_view data, std::string* err) {
  if (fd_ < 0) {
    *err = FileOpError("write", shown_path_, EBADF);
    return false;
  }
  // In place, nothing reaches the target before Commit has reserved the room for all of it.
  if (in_place_ || pending_.size() + data.size() < kFlushAt) {
    pending_.append(data);
    return true;
  }
  // Large pieces go straight to the file rather than through the staging buffer.
  return Flush(err) && WriteRaw(data, err);
}

bool SafeFileWriter::Restart(std::string* err) {
  if (fd_ < 0) {
    *err = FileOpError("write", shown_path_, EBADF);
    return false;
  }
  pending_.clear();
  if (in_place_) return true;  // nothing reached the file
  // The temporary file is this run's own: emptied, it is as Open left it. What its syncs
  // met is of a text no longer there.
  syncs_.Stop();
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    *err = FileOpError("write", shown_path_, errno);
    Abort();
    return false;
  }
  written_ = 0;
  writeback_from_ = 0;
  return true;
}

bool SafeFileWriter::Commit(std::string* err) {
  if (fd_ < 0) {
    *err = FileOpError("write", shown_path_, EBADF);
    return false;
  }
  if (in_place_) return CommitInPlace(err);
  if (!Flush(err)) {
    Abort();
    return false;
  }
  // A sync on the way that failed is this file's failure, whatever the last sync says.
  if (const int error = syncs_.Stop(); error != 0) {
    *err = FileOpError("sync", shown_path_, error);
    Abort();
    return false;
  }
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    *err = FileOpError("sync", shown_path_, errno);
    Abort();
    return false;
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    *err = FileOpError("close", shown_path_, errno);
    Abort();
    return false;
  }
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
    *err = FileOpError("rename", shown_path_, errno);
    Abort();
    return false;
  }
  ForgetAtEarlyExit(temp_handle_);
  temp_handle_ = -1;
  temp_path_.clear();
  SyncDirectory(DirName(target_));
  return true;
}

bool SafeFileWriter::CommitInPlace(std::string* err) {
  const std::string_view text = pending_;
  const off_t length = static_cast<off_t>(text.size());
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    *err = FileOpError("stat", shown_path_, errno);
    Abort();
    return false;
  }
  const off_t old_length = st.st_size;
  // A stop signal waits until the file is whole again.
  StopHold hold;
  // The room first: the overwrite begins only once the file system has taken the new length,
  // so a full disk or a quota is found while the old text is whole.
  size_t head = text.size();  // bytes to write from offset 0 once the room is there
  if (const int error_number = length > 0 ? ReserveSpace(fd_, length) : 0; error_number != 0) {
    if (error_number != EOPNOTSUPP) {
      *err = FileOpError("reserve space for", shown_path_, error_number);
      Abort();
      return false;
    }
    // No reservation here: the part beyond the old end is written first, and cut off again
    // when it does not fit.
    if (length > old_length) {
      const size_t tail = static_cast<size_t>(old_length);
      if (const int e = WriteAllAt(fd_, text.substr(tail), old_length); e != 0) {
        if (::ftruncate(fd_, old_length) != 0) {
        }
        *err = FileOpError("write", shown_path_, e);
        Abort();
        return false;
      }
      head = tail;
    }
  }
  int error_number = WriteAllAt(fd_, text.substr(0, head), 0);
  const char* op = "write";
  if (error_number == 0 && ::ftruncate(fd_, length) != 0) {
    error_number = errno;
    op = "truncate";
  }
  if (error_number == 0 && ::fsync(fd_) != 0 && errno != EINVAL) {
    error_number = errno;
    op = "sync";
  }
  const int fd = fd_;
  fd_ = -1;
  pending_.clear();
  if (::close(fd) != 0 && error_number == 0) {
    error_number = errno;
    op = "close";
  }
  if (error_number != 0) {
    *err = FileOpError(op, shown_path_, error_number);
    return false;
  }
  return true;
}

void SafeFileWriter::DropTemporary() {
  if (temp_path_.empty()) return;
  ::unlink(temp_path_.c_str());
  ForgetAtEarlyExit(temp_handle_);
  temp_handle_ = -1;
  temp_path_.clear();
}

void SafeFileWriter::Abort() {
  syncs_.Stop();  // before the descriptor closes
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  DropTemporary();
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
