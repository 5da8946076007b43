// Safe replacement of a written file: the new text goes to a temporary file in the target's
// directory, which is flushed, synced and renamed over the target, so a crash, a kill or a
// full disk while writing leaves an existing file as it was, and a failure removes the
// temporary file. That holds whenever the temporary file can be created. When it cannot
// (mkostemp fails for any reason: a directory the user may not write in, no room for a new
// entry, a name too long for the suffix), the target is truncated and written in place, and
// a failure or a crash half-way leaves it truncated or half-written.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vendrel {

// Streams a file's new contents into place. An existing target keeps its permission bits; a
// new one gets `new_mode` less the umask. A target that is a symbolic link has the file it
// points to replaced, and the link stays (up to 40 links are followed). A target that is a
// directory is refused before anything is created. The temporary file is
// DirName(target) + "/." + BaseName(target) + ".tmp-XXXXXX" (paths.h); the target is opened
// and truncated for writing in place at Open exactly when that file cannot be created.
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
  // Drops what was written; the target stays as it was, unless it is being written in place
  // (then it holds what had reached it, having been truncated at Open).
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
