// The record-count attribute of a resource: the number of line feeds in its file, counted by
// `lineCounter` over a byte stream, and the stream that reads a file's contents without ever
// waiting on a pipe that has nothing to give. Expected failures are texts beside the result;
// only NewDefaultExtensionAttributes ends the run (a file that cannot be opened).
#pragma once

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

// The contents of a file, opened close-on-exec and without waiting for a writer. Regular
// files are read with ordinary blocking reads (and sequential read-ahead). Anything else (a
// FIFO, a device) stays non-blocking, and its input ends at the first read that gives no
// bytes or would wait: a FIFO gives what its writers have put in by then, and nothing when
// it has no writer. A device ends only where its driver reports an end or that a read would
// wait: one that always has bytes (/dev/zero, /dev/urandom) is read without end, and one that
// ignores the non-blocking mode can make a read wait. Closed on destruction.
class ContentFile : public ByteReader {
 public:
  ContentFile() = default;
  ~ContentFile() override;
  ContentFile(const ContentFile&) = delete;
  ContentFile& operator=(const ContentFile&) = delete;

  // False with `err` set to "open PATH: reason" when the file cannot be opened.
  bool Open(const std::string& path, std::string* err);
  // Failures read "read PATH: reason".
  ReadResult Read(unsigned char* buffer, size_t capacity) override;

 private:
  int fd_ = -1;
  std::string path_;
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

// An empty list when `ExtendAttributes` is false (the file is not touched); otherwise the one
// record-count attribute of the line feeds in `SourcePath`. A file that cannot be opened is a
// fatal stop with the open failure's text; a read failure ends the count silently.
std::vector<Attribute> NewDefaultExtensionAttributes(const std::string& SourcePath,
                                                     bool ExtendAttributes);

}  // namespace vendrel
