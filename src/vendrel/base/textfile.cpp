// One stat before the open (so that no device or pipe is opened), one after it (so that a
// node swapped in between is refused too), then reads into the room the status size gives.
#include "vendrel/base/textfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vendrel/base/failure_text.h"

namespace vendrel {

std::string_view NodeKind(mode_t mode) {
  if (S_ISDIR(mode)) return " (a directory)";
  if (S_ISFIFO(mode)) return " (a named pipe)";
  if (S_ISCHR(mode)) return " (a character device)";
  if (S_ISBLK(mode)) return " (a block device)";
  if (S_ISSOCK(mode)) return " (a socket)";
  return "";
}

std::string NotRegularFileError(std::string_view path, mode_t mode) {
  std::string text(path);
  text += ": not a regular file";
  text += NodeKind(mode);
  return text;
}

int OpenRegularFile(const std::string& path, struct stat* st, std::string* err,
                    int* open_error) {
  if (open_error != nullptr) *open_error = 0;
  // A path whose status cannot be read is left to the open, which reports why.
  if (::stat(path.c_str(), st) == 0 && !S_ISREG(st->st_mode)) {
    *err = NotRegularFileError(path, st->st_mode);
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (open_error != nullptr) *open_error = errno;
    *err = FileOpError("open", path, errno);
    return -1;
  }
  if (::fstat(fd, st) != 0) {
    const int error_number = errno;
    ::close(fd);
    if (open_error != nullptr) *open_error = error_number;
    *err = FileOpError("stat", path, error_number);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    *err = NotRegularFileError(path, st->st_mode);
    return -1;
  }
  return fd;
}

bool ReadOpenText(int fd, std::string_view path, size_t size, const TextLimits& limits,
                  std::string* text, std::string* err) {
  const size_t want = std::min(size, limits.max_bytes);
  const size_t start = text->size();
  // The whole text at once into its room; a first line through a fixed buffer, so a long
  // file whose first line is short is not read beyond it.
  constexpr size_t kLineStep = 64 * 1024;
  size_t used = 0;
  text->resize(start + (limits.first_line ? std::min(want, kLineStep) : want));
  while (used < want) {
    if (text->size() == start + used) text->resize(start + std::min(want, used + kLineStep));
    char* at = text->data() + start + used;
    const ssize_t n = ::read(fd, at, text->size() - start - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error_number = errno;
      text->resize(start + used);
      *err = FileOpError("read", path, error_number);
      return false;
    }
    if (n == 0) break;
    if (limits.first_line) {
      if (const void* lf = std::memchr(at, '\n', static_cast<size_t>(n))) {
        used += static_cast<size_t>(static_cast<const char*>(lf) - at);
        break;
      }
    }
    used += static_cast<size_t>(n);
  }
  text->resize(start + used);
  return true;
}

TextFile ReadTextFile(const std::string& path, const TextLimits& limits) {
  TextFile file;
  struct stat st;
  const int fd = OpenRegularFile(path, &st, &file.err, &file.open_error);
  if (fd < 0) return file;
  const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  file.outcome = ReadOpenText(fd, path, size, limits, &file.text, &file.err)
                     ? TextFile::kRead
                     : TextFile::kReadFailed;
  ::close(fd);
  return file;
}

}  // namespace vendrel
