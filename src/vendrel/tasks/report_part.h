// The report part: the findings of one part of VERIFY (verify_parts.h) in a file of its own,
// one JSON text per line: the head (which plan and part, which definition, which source,
// the key in force and when the walk started), one line per finding in walk order, and a
// last line with the count of findings and the SHA-256 of every line before it, so that a
// file cut short or changed is told from a whole one. Texts that are not valid UTF-8 or hold
// '%' or control bytes are kept exactly, written as plan paths are (plan.h: EscapePlanPath).
// Written through SafeFileWriter (a file replaced whole, never half-written); read back one
// line at a time, so a reader holds one line, whatever the part's size. One thread per
// writer or reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vendrel/base/hash.h"
#include "vendrel/formats/naming.h"
#include "vendrel/durable/safefile.h"
#include "vendrel/base/timestamp.h"
#include "vendrel/tasks/verify_report.h"

namespace vendrel {

inline constexpr std::string_view kReportPartContentType =
    "application/vnd.vendrel.verify-part";

// Which definition a part was checked against: its identifier, and its file's size and
// modification time (seconds and nanoseconds), so that a definition saved again since, with
// the same identifier, is told apart.
struct DefinitionMark {
  std::string uid;
  int64_t size = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanos = 0;
  bool operator==(const DefinitionMark&) const = default;
};

// The mark of the definition file at `path` (links followed) whose identifier is `uid`.
// False with `err` ("stat PATH: reason").
bool MarkDefinition(const std::string& path, const std::string& uid, DefinitionMark* mark,
                    std::string* err);

struct ReportPartHead {
  std::string plan;  // the plan's identifier
  size_t part = 0;
  size_t parts = 0;
  DefinitionMark definition;
  std::string source;  // as the part was given it
  std::string absolute_source;  // the plan's source, absolute and cleaned (PartSource)
  NameKey key = NameKey::kName;
  Timestamp start;  // when the part's walk started (its expiries' time)
};

// A finding as read back: its texts held here.
struct StoredFinding {
  FindingKind kind = FindingKind::kMatch;
  std::string path, detail, key;
  bool holds = false;
  size_t resource = CheckedDefinition::kNone;
  // A view of it, valid while it is not changed.
  Finding View() const;
};

// Whether `first_bytes` (the first bytes of a file) open a report part.
bool IsReportPart(std::string_view first_bytes);

class ReportPartWriter {
 public:
  ReportPartWriter() = default;
  ReportPartWriter(const ReportPartWriter&) = delete;
  ReportPartWriter& operator=(const ReportPartWriter&) = delete;

  // Starts the file that replaces `path` (its temporary file made). Every failure text is
  // SafeFileWriter's; after one, the file is abandoned and the target left as it was.
  bool Open(const std::string& path, std::string* err);
  // The head, first.
  bool Begin(const ReportPartHead& head, std::string* err);
  // The next finding, in walk order; `resource` below `resources` or kNone.
  bool Add(const Finding& f, std::string* err);
  // The last line, then the file into place.
  bool Commit(std::string* err);

 private:
  bool Put(std::string_view line, std::string* err);

  SafeFileWriter file_;
  Sha256 digest_;
  std::string pending_;
  uint64_t count_ = 0;
};

class ReportPartReader {
 public:
  ReportPartReader() = default;
  ~ReportPartReader();
  ReportPartReader(const ReportPartReader&) = delete;
  ReportPartReader& operator=(const ReportPartReader&) = delete;

  // Opens the file at `path` (a regular file, links followed) and reads its head. False with
  // `err`: the open or read failure, or what is wrong with the head.
  bool Open(const std::string& path, ReportPartHead* head, std::string* err);
  // The next finding into `*f`: true. False at the end, with `err` empty once the last line
  // was read and its count and digest are those of the lines before it; else with `err`
  // saying what is wrong ("cut short", "changed", a line not well formed, a read failure).
  // A resource index is not checked against any definition here.
  bool Next(StoredFinding* f, std::string* err);

 private:
  // The next line without its line feed; false at the end of the file (`*err` empty) or on a
  // read failure.
  bool ReadLine(std::string* line, std::string* err);

  int fd_ = -1;
  std::string path_;
  std::string buffer_;
  size_t at_ = 0;
  bool end_ = false;
  bool done_ = false;
  bool fed_ = false;  // the line read last ended in a line feed
  Sha256 digest_;
  uint64_t count_ = 0;
};

}  // namespace vendrel
