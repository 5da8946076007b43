// The record-count attribute of a resource: the number of line feeds in its file, counted by
// `lineCounter` over a byte stream, and the stream that reads a file's contents (a regular
// file's, up to the size its status gave, and never anything else's). Expected failures are
// texts beside the result; only NewDefaultExtensionAttributes ends the run (a file that
// cannot be opened).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/vendrel.h"

namespace vendrel {

// What one read of a byte stream did. The delivered bytes count whatever else is reported.
struct ReadResult {
  size_t bytes = 0;   // delivered into the buffer
  bool end = false;   // the input has ended (after these bytes)
  std::string error;  // non-empty: the read failed (after these bytes)
};

// A readable byte stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills at most `capacity` bytes of `buffer`.
  virtual ReadResult Read(unsigned char* buffer, size_t capacity) = 0;
};

// The contents of a file, opened close-on-exec, without becoming the controlling terminal
// and without waiting (a FIFO with no writer opens at once), and queried through the open
// descriptor, so that the status and the bytes are of one file whatever is renamed meanwhile.
// Only a regular file is read, and only as far as the size its status gave: a file that grows
// while it is read ends there, one that shrinks ends early. Anything else (a FIFO, a device, a
// directory) is never read: its input ends at once. Closed on destruction.
class ContentFile : public ByteReader {
 public:
  ContentFile() = default;
  ~ContentFile() override;
  ContentFile(const ContentFile&) = delete;
  ContentFile& operator=(const ContentFile&) = delete;

  // Opens `name` relative to the open directory `dirfd` (AT_FDCWD: the working directory);
  // reports name the file `path`. False with `err` set to "open PATH: reason" when it cannot
  // be opened (errno tells why), or "stat PATH: reason" when its status cannot be read.
  bool OpenAt(int dirfd, const std::string& name, const std::string& path, std::string* err);
  bool Open(const std::string& path, std::string* err) { return OpenAt(AT_FDCWD, path, path, err); }

  // The errno of the failed OpenAt.
  int error() const { return error_; }
  int fd() const { return fd_; }
  // The status of the open file, taken when it was opened.
  const struct stat& status() const { return status_; }
  bool regular() const { return S_ISREG(status_.st_mode); }
  // Whether the file's size or modification time differ now from status().
  bool Changed() const;

  // Failures read "read PATH: reason".
  ReadResult Read(unsigned char* buffer, size_t capacity) override;

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string path_;
  struct stat status_ {};
  int64_t remaining_ = 0;  // of the status's size, not yet read
};

// The buffer size of lineCounter.
inline constexpr size_t kLineCounterBufferSize = 32768;

// The number of bytes equal to `byte` in [data, data + n), counted a vector at a time.
int64_t CountByte(const unsigned char* data, size_t n, unsigned char byte);

// Counts the non-overlapping occurrences of `lineEnding` in `r`, read by read through one
// 32768-byte buffer; an occurrence split between two reads is not counted, and an empty
// separator counts nothing. Returns the count and an empty text when the stream ended, or the
// count so far and the read's failure text.
std::pair<int64_t, std::string> lineCounter(ByteReader& r, std::string_view lineEnding);

// The attribute "dataset" / "records" / "count" / "EQ" with `count` in decimal.
Attribute RecordCountAttribute(int64_t count);

// Whether `a` names that attribute (whatever its value): the one VERIFY compares.
bool IsRecordCountAttribute(const Attribute& a);

// An empty list when `ExtendAttributes` is false (the file is not touched); otherwise the one
// record-count attribute of the line feeds in `SourcePath`. A file that cannot be opened is a
// fatal stop with the open failure's text; a read failure ends the count silently.
std::vector<Attribute> NewDefaultExtensionAttributes(const std::string& SourcePath,
                                                     bool ExtendAttributes);

}  // namespace vendrel
