// Describing one file as a resource. The work is split in two so that generation can measure
// files on worker threads: MeasureFile (status, digest and line count in one streamed pass;
// touches nothing shared) and BuildResource (identifier, settings, dates and every report,
// made in the order a user sees them; runs on the thread that owns the definition), with
// BuildQuietResource for the files that need no report, on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vendrel/config.h"
#include "vendrel/timestamp.h"
#include "vendrel/vendrel.h"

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

 private:
  // The data start on a cache line: the kernel copies file contents into a buffer that is
  // not aligned like the page cache a third slower.
  static constexpr size_t kAlignment = 64;
  std::vector<unsigned char> storage_;
  size_t offset_ = 0;  // of the first aligned byte in storage_
  std::atomic<int64_t>* bytes_counter_ = nullptr;
};

// What the status query and the content pass found.
struct FileFacts {
  bool missing = false;       // the file, or a link's target, does not exist
  std::string status_error;   // another failure of the status query ("stat PATH: reason")
  std::string name;           // last element of the path
  int64_t size = 0;
  int64_t mtime_seconds = 0;  // last modification, Unix time
  int32_t mtime_nanos = 0;
  std::string open_error;     // "open PATH: reason" when the contents could not be opened
  std::string read_error;     // "read PATH: reason" when a read failed
  bool digested = false;
  std::string digest_hex;     // SHA-256 of the bytes read, 64 lower-case hex digits
  bool counted = false;
  int64_t line_feeds = 0;     // of the same bytes
  int64_t bytes_read = 0;
};

// The status query (following links) and, when the file exists and `digest` or `count` is
// asked for, one streamed pass through `buffer`. Safe to call from any thread.
FileFacts MeasureFile(const std::string& path, bool digest, bool count, ContentBuffer& buffer);

// Dates that a caller has already worked out for one resource (generation keeps the zone's
// offsets from file to file). Each must equal what BuildResource would compute itself.
struct ResourceDates {
  Timestamp modified;         // LocalTime of the facts' modification time
  bool have_expires = false;  // false: BuildResource evaluates the expiry rule itself
  Timestamp expires;          // the expiry rule evaluated at `now`
};

// Turns measured facts into the resource, drawing the identifier and evaluating the expiry
// rule at `now`, and makes the reports: the missing-file log line (returned as the failure
// too), the fatal stop of the expiry rule, the digest's fatal log line, the count's fatal stop.
// With `digest` the resource gets its hash, with `count` its record-count attribute (else an
// empty list). With `dates`, its values are used in place of working them out.
std::pair<Resource, std::string> BuildResource(const configuration& config,
                                               const std::string& sourcePath,
                                               const std::string& urlPath, bool digest,
                                               bool count, const FileFacts& facts,
                                               const Timestamp& now,
                                               const ResourceDates* dates = nullptr);

// BuildResource for facts that need no report at all: the file found with its status, and,
// as asked, its contents digested and counted without a failure; `dates` with the expiry
// worked out; an identifier drawn without a failure. Then `*out` is the resource that
// BuildResource would build (with its own identifier) and the result true; otherwise false,
// `*out` untouched, and BuildResource is the one to call, in the order of the reports.
// Makes no report and touches nothing shared but the random source: any thread.
bool BuildQuietResource(const configuration& config, const std::string& urlPath, bool digest,
                        bool count, const FileFacts& facts, const Timestamp& now,
                        const ResourceDates& dates, Resource* out);

// MeasureFile and BuildResource at the current time.
std::pair<Resource, std::string> NewVendrelResource(configuration config,
                                                    const std::string& sourcePath,
                                                    const std::string& urlPath,
                                                    bool excludeHash, bool extendAttributes);

}  // namespace vendrel
