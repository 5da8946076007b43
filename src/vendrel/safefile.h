// Safe replacement of a written file: the new text goes to a temporary file in the target's
// directory, which is flushed, synced and renamed over the target, so a crash, a kill or a
// full disk never leaves an existing file half-written. A failure removes the temporary file
// and leaves an existing target byte-for-byte unchanged.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vendrel {

// Streams a file's new contents into place. An existing target keeps its permission bits; a
// new one gets `new_mode` less the umask. A target that is a symbolic link has the file it
// points to replaced, and the link stays. Only when no temporary file can be created in the
// target's directory is the target truncated and written in place.
// Failure texts have the form "OP PATH: reason".
class SafeFileWriter {
 public:
  SafeFileWriter() = default;
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;
  ~SafeFileWriter();  // Abandons an uncommitted file.

  bool Open(const std::string& path, mode_t new_mode, std::string* err);
  bool Write(std::string_view data, std::string* err);
  // Flushes, syncs and moves the new file into place. Returns false (with the target
  // unchanged, unless it is being written in place) on any failure.
  bool Commit(std::string* err);
  // Drops what was written; the target stays as it was.
  void Abort();

 private:
  bool Flush(std::string* err);
  bool WriteRaw(std::string_view data, std::string* err);

  int fd_ = -1;
  bool in_place_ = false;
  std::string target_;     // the file that is replaced (links resolved)
  std::string temp_path_;  // empty when writing in place
  std::string shown_path_; // the path as the caller gave it, for failure texts
  std::string pending_;
};

// Writes all of `text` to `path` through SafeFileWriter.
bool ReplaceFile(const std::string& path, std::string_view text, mode_t new_mode,
                 std::string* err);

}  // namespace vendrel
