// Describing one file as a resource. The work is split in two so that generation can measure
// files on worker threads: MeasureFile (status, digest and line count of one version of the
// file in one streamed pass; touches nothing shared) and BuildResource (identifier, settings,
// dates and every report, made in the order a user sees them; runs on the thread that owns
// the definition), with BuildQuietResource for the files that need no report, on any thread.
// Only regular files are read; anything else is described by its status.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vendrel/formats/config.h"
#include "vendrel/base/timestamp.h"
#include "vendrel/formats/vendrel.h"
#include "vendrel/tree/walk.h"

namespace vendrel {

// The reusable read buffer of one thread's content passes.
class ContentBuffer {
 public:
  ContentBuffer();
  unsigned char* data() { return storage_.data() + offset_; }
  size_t size() const { return storage_.size() - (kAlignment - 1); }

  // Every read through this buffer adds its bytes to `*counter` (a progress display's
  // total, shared between threads); null for none. `*counter` must outlive the buffer's use.
  void set_bytes_counter(std::atomic<int64_t>* counter) { bytes_counter_ = counter; }
  std::atomic<int64_t>* bytes_counter() const { return bytes_counter_; }

  // Called after every read through this buffer, on the thread that reads (a progress line
  // drawn by the one thread that also measures); empty for none.
  void set_after_read(std::function<void()> hook) { after_read_ = std::move(hook); }
  const std::function<void()>& after_read() const { return after_read_; }

 private:
  // The data start on a cache line: the kernel copies file contents into a buffer that is
  // not aligned like the page cache a third slower.
  static constexpr size_t kAlignment = 64;
  std::vector<unsigned char> storage_;
  size_t offset_ = 0;  // of the first aligned byte in storage_
  std::atomic<int64_t>* bytes_counter_ = nullptr;
  std::function<void()> after_read_;
};

// A file by its device and inode (as the status of it, links followed, gives them).
struct FileIdentity {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// The identity of the file at `path`; not known when its status cannot be read.
FileIdentity IdentityOf(const std::string& path);

// What the status query and the content pass found.
struct FileFacts {
  bool missing = false;       // the file, or a link's target, does not exist
  std::string status_error;   // another failure of the status query ("stat PATH: reason")
  bool link_to_directory = false;  // a symbolic link whose target is a directory
  bool directory = false;     // a directory itself (met only when one replaced a file)
  bool excluded = false;      // the file to be left out (the output of the run)
  std::string name;           // last element of the path
  // The length to describe: the bytes digested and counted when the contents were read,
  // else the size from the status.
  int64_t size = 0;
  int64_t mtime_seconds = 0;  // last modification, Unix time, from the status
  int32_t mtime_nanos = 0;
  std::string open_error;     // "open PATH: reason" when the contents could not be opened
  std::string read_error;     // "read PATH: reason" when a read failed
  bool changed = false;       // size or modification time differed after the read
  // SHA-256 of the bytes read, 64 lower-case hex digits; empty when no digest was asked for
  // or a read failed.
  std::string digest_hex;
  int64_t line_feeds = 0;     // of the same bytes, up to a failed read; 0 when not counted
  int64_t bytes_read = 0;
  // A regular file opened for its contents: the status of the open descriptor, which a
  // record of the file (statefile.h) keeps.
  bool regular = false;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t ctime_seconds = 0;  // last status change
  int32_t ctime_nanos = 0;

  // The facts of the regular file named `path` found unchanged since it was last read: its
  // status `st` now (taken with links followed), and the length, digest and line feeds read
  // then (what a record of the file keeps). The same fields as a read of it that found no
  // fault sets, the status ones by the same code.
  static FileFacts OfUnchangedFile(const std::string& path, const struct stat& st, int64_t size,
                                   std::string digest_hex, int64_t line_feeds);

  bool operator==(const FileFacts&) const = default;
};

// Measures the entry `where` (a walk's, or a path relative to the working directory), named
// `path` in reports. Safe to call from any thread; `where.dir` must stay open meanwhile.
//   - A regular file is opened first (without waiting, close-on-exec), its size and
//     modification time are taken from the open descriptor, and, when `digest` or `count`
//     is asked for, at most that size is read through the same descriptor in one streamed
//     pass through `buffer`; afterwards its status is taken again to see whether it changed.
//     An entry that the listing does not show as a regular file gets its status queried
//     first, so that nothing else is ever opened.
//   - Anything else that is not a directory, after following links (a FIFO, a device, a
//     socket), is described by its status alone: its size, the digest of no bytes, a count of
//     0. It is not opened.
//   - A symbolic link to a directory, a directory, and the file `exclude` (when known) are
//     flagged and not read.
// Without `digest` and `count` the contents are not opened at all.
FileFacts MeasureFile(const EntryLocation& where, const std::string& path, bool digest,
                      bool count, ContentBuffer& buffer, const FileIdentity* exclude = nullptr);
// The same with `dirfd` in place of the descriptor of `where.dir` (a copy of it in a
// descriptor table of the caller's own), or AT_FDCWD where `where.dir` is null.
FileFacts MeasureFileAt(int dirfd, const EntryLocation& where, const std::string& path,
                        bool digest, bool count, ContentBuffer& buffer,
                        const FileIdentity* exclude = nullptr);

// MeasureFile of the file at `path`, relative to the working directory.
FileFacts MeasureFile(const std::string& path, bool digest, bool count, ContentBuffer& buffer);

// For tests: a function MeasureFile calls with the report path and the open descriptor of a
// regular file between taking its status and reading it; null for none.
using BeforeReadHook = void (*)(const std::string& path, int fd);
void SetBeforeReadHook(BeforeReadHook hook);

// Dates that a caller has already worked out for one resource (generation keeps the zone's
// offsets from file to file). Each must equal what BuildResource would compute itself.
struct ResourceDates {
  Timestamp modified;         // LocalTime of the facts' modification time
  bool have_expires = false;  // false: BuildResource evaluates the expiry rule itself
  Timestamp expires;          // the expiry rule evaluated at `now`
};

// Why the entry at `sourcePath` with these facts is left out of a definition, or "" when it
// is described: "'PATH' file does not exist.", the status failure, "'PATH' is a link to a
// directory, not described" (or "is a directory"), and for the excluded output "'PATH' is
// excluded.". `*logged` (when not null) says whether the reason is also a log line, which it
// is for all but the excluded output.
std::string LeftOutReason(const std::string& sourcePath, const FileFacts& facts,
                          bool* logged = nullptr);

// Turns measured facts into the resource, drawing the identifier and evaluating the expiry
// rule at `now`, and makes the reports: the missing-file log line, the status failure's log
// line, "'PATH' is a link to a directory, not described" (or "is a directory"; each returned
// as the failure too, with the empty resource), the fatal stop of the expiry rule, the
// digest's fatal log line, the count's fatal stop, and last "'PATH' changed while it was
// read" (a log line; the resource is built from what was read). Excluded facts give the
// empty resource and a failure without a report.
// `facts` are MeasureFile's, asked for the same `digest` and `count`: with `digest` the
// resource gets their digest as its hash, with `count` their line feeds as its record-count
// attribute (else an empty list). With `dates`, its values are used in place of working them
// out.
std::pair<Resource, std::string> BuildResource(const configuration& config,
                                               const std::string& sourcePath,
                                               const std::string& urlPath, bool digest,
                                               bool count, const FileFacts& facts,
                                               const Timestamp& now,
                                               const ResourceDates* dates = nullptr);

// BuildResource for facts that need no report at all (MeasureFile's, asked for the same
// `digest` and `count`): the file found with its status, not left out (LeftOutReason is
// empty), not changed while it was read, its contents opened and read without a failure;
// `dates` with the expiry worked out; an identifier drawn without a failure. Then `*out` is
// the resource that BuildResource would build (with its own identifier) and the result true;
// otherwise false, `*out` untouched, and BuildResource is the one to call, in the order of
// the reports. Makes no report and touches nothing shared but the random source: any thread.
bool BuildQuietResource(const configuration& config, const std::string& urlPath, bool digest,
                        bool count, const FileFacts& facts, const Timestamp& now,
                        const ResourceDates& dates, Resource* out);

// MeasureFile and BuildResource at the current time.
std::pair<Resource, std::string> NewVendrelResource(configuration config,
                                                    const std::string& sourcePath,
                                                    const std::string& urlPath,
                                                    bool excludeHash, bool extendAttributes);

}  // namespace vendrel
