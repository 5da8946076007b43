// The content pass's reading and counting: ContentFile, the contents of one file read through
// one open descriptor (a regular file's, up to the size its status gave, and never anything
// else's), and CountByte, which counts the line feeds of what was read (carried by the
// record-count attribute, vendrel.h). Failures are texts beside the result; nothing here ends
// the run. A ContentFile owns its descriptor and is used by one thread at a time; the
// functions touch nothing shared.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vendrel {

// What one ContentFile::Read did. The delivered bytes count whatever else is reported.
struct ReadResult {
  size_t bytes = 0;   // delivered into the buffer
  bool end = false;   // the input has ended (after these bytes)
  std::string error;  // non-empty: the read failed (after these bytes)
};

// The contents of a file, opened close-on-exec, without becoming the controlling terminal
// and without waiting (a FIFO with no writer opens at once), and queried through the open
// descriptor, so that the status and the bytes are of one file whatever is renamed meanwhile.
// Only a regular file is read, and only as far as the size its status gave: a file that grows
// while it is read ends there, one that shrinks ends early. Anything else (a FIFO, a device, a
// directory) is never read: its input ends at once. The descriptor stays non-blocking, which
// reads of a regular file on a local file system ignore; should a read report EAGAIN (a file
// system that honours the flag), Read makes it blocking and reads again. Closed on
// destruction.
class ContentFile {
 public:
  ContentFile() = default;
  ~ContentFile();
  ContentFile(const ContentFile&) = delete;
  ContentFile& operator=(const ContentFile&) = delete;

  // Opens `name` relative to the open directory `dirfd` (AT_FDCWD: the working directory);
  // reports name the file `path`. False with `err` set to "open PATH: reason" when it cannot
  // be opened (errno tells why), or "stat PATH: reason" when its status cannot be read.
  bool OpenAt(int dirfd, const std::string& name, const std::string& path, std::string* err);

  // The errno of the failed OpenAt.
  int error() const { return error_; }
  int fd() const { return fd_; }
  // The status of the open file, taken when it was opened.
  const struct stat& status() const { return status_; }
  bool regular() const { return S_ISREG(status_.st_mode); }
  // Whether the file's size or modification time differ now from status().
  bool Changed() const;

  // Fills at most `capacity` bytes of `buffer`. Failures read "read PATH: reason".
  ReadResult Read(unsigned char* buffer, size_t capacity);

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string path_;
  struct stat status_ {};
  int64_t remaining_ = 0;  // of the status's size, not yet read
  bool blocking_ = false;  // O_NONBLOCK cleared after a read reported EAGAIN
};

// The number of bytes equal to `byte` in [data, data + n), counted a vector at a time.
int64_t CountByte(const unsigned char* data, size_t n, unsigned char byte);

}  // namespace vendrel
