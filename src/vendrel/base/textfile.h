// Reading a small file's text whole, or its first line, without ever waiting: the path is
// opened non-blocking and close-on-exec, anything that is not a regular file (links
// followed) is refused before it is opened, and a regular file is read up to the size its
// status gives when it is opened, so a device or a pipe can neither hold the run nor feed it
// without end. Also the words that name a node's kind in messages. Any thread; nothing is
// kept beyond a call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace vendrel {

// The kind of a node that is not a regular file, as messages name it: " (a directory)",
// " (a named pipe)", " (a character device)", " (a block device)", " (a socket)", or empty
// for any other kind.
std::string_view NodeKind(mode_t mode);

// "PATH: not a regular file" + NodeKind(mode): the refusal of a path whose node has `mode`.
std::string NotRegularFileError(std::string_view path, mode_t mode);

// Opens `path` for reading (non-blocking, close-on-exec, never as a controlling terminal).
// Returns the descriptor, which the caller closes, with `*st` its status; or -1 with `*err`
// set: "open PATH: reason" (and `*open_error` the errno, when not null), or
// NotRegularFileError when the node is not a regular file (`*open_error` 0). Such a node is
// looked at before the open, so a device or a pipe is not opened at all.
int OpenRegularFile(const std::string& path, struct stat* st, std::string* err,
                    int* open_error = nullptr);

// How much of a file ReadTextFile takes.
struct TextLimits {
  size_t max_bytes = std::numeric_limits<size_t>::max();
  bool first_line = false;  // stop before the first line feed
};

// Appends to `*text` the bytes of the open regular file `fd` from its current offset, at
// most `size` (its status size) and at most `limits.max_bytes` of them, up to its first line
// feed (not included) when `limits.first_line`. A file that shrank ends where it ends. False
// with "read PATH: reason" when a read fails; `*text` then holds what came before.
bool ReadOpenText(int fd, std::string_view path, size_t size, const TextLimits& limits,
                  std::string* text, std::string* err);

// The outcome of ReadTextFile.
struct TextFile {
  enum Outcome { kRead, kNotOpened, kReadFailed };
  Outcome outcome = kNotOpened;
  int open_error = 0;  // the errno of a failed open; 0 otherwise (also for a refusal)
  std::string text;    // what was read; on a failed read, what came before it
  std::string err;     // empty when read
};

// OpenRegularFile, ReadOpenText up to the status size, close.
TextFile ReadTextFile(const std::string& path, const TextLimits& limits = TextLimits());

}  // namespace vendrel
