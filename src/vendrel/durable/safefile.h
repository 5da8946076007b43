// Safe replacement of a written file: the new text goes to a temporary file in the target's
// directory, which is flushed, synced and renamed over the target, so a crash, a kill or a
// full disk while writing leaves an existing file as it was, and every failure removes the
// temporary file and leaves the target untouched. One case is written in place instead: the
// directory refuses a new file by its permissions (EACCES, EPERM) while the target is an
// existing regular file that may be written. Then the room for the new text is reserved
// first, so a full disk or quota is found while the old text is whole, and only a crash or
// kill -9 during the overwrite itself can leave the target half-written. The names of the
// temporary files are the work files' (work_files.h); their removal after a killed run is
// leftovers.h's.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "vendrel/durable/disk_sync.h"

namespace vendrel {

// Streams a file's new contents into place. An existing target keeps its permission bits; a
// new one gets `new_mode` less the umask. A target that is a symbolic link has the file it
// points to replaced, and the link stays (ResolveTarget). A target that exists and is not a
// regular file (a directory, a named pipe, a device: links followed) is refused before
// anything is created, with NotRegularFileError (textfile.h). The temporary file is DirName(target) + "/" +
// WorkFileName(BaseName(target), "XXXXXX") with the X replaced (paths.h); it is registered
// with RemoveAtEarlyExit (process_guards.h) while it exists, so a fatal report or a stop signal
// removes it. Writing in place (above) is decided at Open, with a log line that says so and
// why; the whole text is then held in memory until Commit. A temporary file that cannot be
// made is reported by its directory, CannotCreateIn; other failure texts have the form
// "OP PATH: reason", PATH being the path as the caller gave it.
class SafeFileWriter {
 public:
  SafeFileWriter() = default;
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;
  ~SafeFileWriter();  // Abandons an uncommitted file.

  bool Open(const std::string& path, mode_t new_mode, std::string* err);
  // Any failure abandons the file.
  bool Write(std::string_view data, std::string* err);
  // Write, but a failure leaves the file open with what was written before it, for Restart.
  bool WriteKeeping(std::string_view data, std::string* err);
  // Drops what was written, for the text to be written again from its start; a failure
  // abandons the file.
  bool Restart(std::string* err);
  // Flushes, syncs and moves the new file into place. Returns false on any failure; the
  // target is then unchanged, unless writing in place failed after the overwrite began.
  bool Commit(std::string* err);
  // Drops what was written; the target stays as it was.
  void Abort();

  bool in_place() const { return in_place_; }
  // The descriptor of the file being written (the temporary file, or the target in place);
  // -1 when none is open.
  int fd() const { return fd_; }

 private:
  bool Flush(std::string* err);
  bool WriteRaw(std::string_view data, std::string* err);
  bool CommitInPlace(std::string* err);
  void DropTemporary();

  int fd_ = -1;
  bool in_place_ = false;
  int temp_handle_ = -1;   // RemoveAtEarlyExit's handle of the temporary file
  std::string target_;     // the file that is replaced (links resolved)
  std::string temp_path_;  // empty when writing in place
  std::string shown_path_; // the path as the caller gave it, for failure texts
  std::string pending_;
  off_t written_ = 0;         // bytes written to the temporary file
  off_t writeback_from_ = 0;  // where the disk writes not yet started begin
  BackgroundSync syncs_;      // of the temporary file, while it is written
};

// Writes all of `text` to `path` through SafeFileWriter.
bool ReplaceFile(const std::string& path, std::string_view text, mode_t new_mode,
                 std::string* err);

// The file that writing `path` replaces: `path` with its chain of symbolic links followed
// (relative links taken from their own directory); the last name may not exist yet, so a
// dangling link names the file it would create. More than 40 links is a loop: false, with
// "open PATH: Too many levels of symbolic links"; a path that ends in "/" can only name a
// directory: false, with "open PATH: Is a directory".
bool ResolveTarget(const std::string& path, std::string* target, std::string* err);

}  // namespace vendrel
