// Checking a tree against its definition, the work of the task VERIFY. A Verifier takes the
// facts of each file in walk order, matches each file to the resource that generation would
// replace for it, and at the end gives the report lines, the summary and the exit status. It
// reads no file, no clock (the time is given) and reports nothing itself, so it can be fed
// facts made up by a test. It keeps of each resource only what it compares (vendrel.h:
// CheckedResource). VerifyTree loads that much of the definition, walks and reads the tree as
// generation does and prints the report; the report itself is made by verify_report.h, as
// for VERIFY in parts. VERIFY over the whole tree never writes a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vendrel/formats/keyindex.h"
#include "vendrel/formats/naming.h"
#include "vendrel/tree/resource.h"
#include "vendrel/base/timestamp.h"
#include "vendrel/tasks/unlisted.h"
#include "vendrel/formats/vendrel.h"
#include "vendrel/tasks/verify_report.h"
#include "vendrel/tree/walk.h"

namespace vendrel {

struct VerifyReport {
  // The finding lines, then "Verified N resources: A match, B changed, C missing; D new,
  // E unreadable, F shadowed" (and the line of missing resources that may lie below
  // directories that could not be listed), each line ending in a line feed.
  std::string text;
  int status = 0;  // 0: nothing changed, missing, new or unreadable; else 1
};

// Matching follows generation: a file's key is MatchKey of its DocumentName and Url as the
// `names` setting gives them (naming.h; by default its name and FileUrl(its name)), and
// its resource is the first of the definition with that key. Generation replaces that
// resource for every file of the key in walk order, so the definition ends up describing the
// last of them: that last file is the one compared (CHANGED, or a match, or NEW when no
// resource has the key), and each earlier file of the key is SHADOWED. A file that cannot be
// opened or read would stop generation: it is UNREADABLE, whether or not a later file takes
// its key; when it is the last of its key, its resource is not compared and is neither a
// match, changed nor missing (so A + B + C is N less those resources). Compared: the length;
// the digest, when the resource has one (hexadecimal digits in either case); the record
// count, when the resource has the attribute dataset/records/count/EQ (its value as text
// against the count in decimal, as generation writes it). Times are not compared.
class Verifier {
 public:
  static constexpr size_t kNone = CheckedDefinition::kNone;

  // `resources` is a definition's list (absent for none), of which the verifier keeps the
  // checked fields. A resource whose expiry lies before `now` is EXPIRED; the zero time
  // stamp, which nothing has set, is no expiry.
  // `threads`: the threads that index the definition's keys (1: none started).
  Verifier(List<CheckedResource> resources, const Timestamp& now, size_t threads = 1);
  Verifier(const List<Resource>& resources, const Timestamp& now)
      : Verifier(CheckedResources(resources), now) {}
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Files are keyed as `key` names them, their paths below `clean_root` (CleanPath of the
  // source, as the walk names it); by default by name. Set before the first Check.
  void SetNaming(NameKey key, std::string clean_root) {
    key_ = key;
    clean_root_ = std::move(clean_root);
  }

  // What one file comes to before walk order matters: worked out on any thread, from the
  // same arguments as AddFile, while other threads do the same (but none calls Add).
  struct FileCheck {
    bool left_out = false;    // generation leaves the file out: no finding, no key taken
    bool unreadable = false;  // `detail` is the reason
    std::string key;          // the file's match key
    uint64_t hash = 0;        // KeyIndex::Hash(key)
    size_t resource = kNone;  // the first resource with that key
    std::string detail;       // what differs from that resource; empty for a match
  };
  FileCheck Check(const std::string& path, const std::string& name,
                  const FileFacts& facts) const;
  // The file of `check`, in walk order.
  void Add(const std::string& path, FileCheck check);

  // One entry of the walk that is not a directory, in walk order: its path as walked, the
  // walk's name for it and what MeasureFile found (Add of Check). A file that generation
  // leaves out (`facts.missing`, or a `status_error`) is left out here too.
  void AddFile(const std::string& path, const std::string& name, const FileFacts& facts) {
    Add(path, Check(path, name, facts));
  }

  // A failure of the walk, in walk order: an entry that could not be examined or a directory
  // that could not be listed ("OP PATH: reason"). UNREADABLE; it takes no key. The resources
  // no file matched that may lie below it (unlisted.h) are, under `path`, UNREADABLE with
  // this failure as their reason, in place of MISSING.
  void AddFailure(const std::string& path, const std::string& failure);

  // The findings of everything added, in walk order (verify_report.h): shadowing among them
  // settled, each key's last file marked as holding it.
  void ForEachFinding(const std::function<void(const Finding&)>& fn) const;

  // The report of everything added (ReportBuilder over ForEachFinding, as one part): lines
  // of files in walk order, then the resources no file matched (MISSING, or UNREADABLE below
  // a failure), then EXPIRED ones, each in definition order; the summary; under `name`,
  // after a failure, the line "N missing resources may lie below directories that could not
  // be listed" when N is not 0.
  VerifyReport Finish() const;

  const CheckedDefinition& definition() const { return definition_; }
  NameKey key() const { return key_; }
  const std::string& clean_root() const { return clean_root_; }
  const Timestamp& now() const { return now_; }

 private:
  struct Entry {
    FindingKind finding;
    std::string path;
    std::string detail;  // CHANGED: what differs; UNREADABLE: the reason; a failure's text
    size_t slot;         // the key taken: a resource, or size() + a key no resource has
  };
  // What differs between `r` and the facts of its file; empty for a match.
  static std::string Differences(const CheckedResource& r, const FileFacts& facts);

  CheckedDefinition definition_;
  Timestamp now_;
  NameKey key_ = NameKey::kName;
  std::string clean_root_ = ".";
  // For each resource, the entry of the last file that took its key (kNone for none).
  std::vector<size_t> holder_;
  // Each key no resource has that a file took, and the entry of the last file that took it.
  KeyIndex new_index_;
  std::vector<std::string> new_keys_;
  std::vector<size_t> new_holder_;
  // Every file that took a key or failed, in walk order. Matches stay until the end, since a
  // later file may still shadow them: at most one per resource.
  std::vector<Entry> entries_;
};

// What VERIFY reads before the walk: the `names` key in force and the definition's checked
// resources and identifier, read as VerifyTree says (an invalid key, a definition that cannot
// be loaded end the run with VerifyTree's reports). The combining step of VERIFY in parts
// reads them so too.
struct VerifyInputs {
  List<CheckedResource> resources;
  NameKey key = NameKey::kName;
  std::string uid;
};
VerifyInputs LoadVerifyInputs(const std::string& ConfigPath, const std::string& DefinitionPath);

// The steps of the task VERIFY before its report, which a part of a plan takes too
// (verify_parts.h): the configuration, the definition and the walk, as VerifyTree says,
// with only the entries `filter` lets through walked when it is set (walk.h). `*uid` gets
// the definition's identifier. Returns the verifier with everything added, kept until the
// next call or the end of the process.
const Verifier& CheckTree(const std::string& ConfigPath, const std::string& SourcePath,
                          const std::string& DefinitionPath, const WalkFilter& filter,
                          std::string* uid);

// The task VERIFY: takes the `names` setting as generation does (the configuration found by
// the search, then the file `ConfigPath` when it is not empty; an invalid value ends the run
// with its log line, exit status 1; where neither sets it, the key the definition records,
// names_record.h: KeyInForce), loads the definition at `DefinitionPath` as generation
// loads an existing one (LoadForVerify: the same checks and failures, keeping only the
// checked fields), then measures every file of the tree at `SourcePath` exactly as generation
// does (the same walk, pool of workers, streamed pass and progress line, the same log lines for files
// it leaves out) and prints the report on stdout. Returns the report's status. A definition
// that cannot be loaded ends the run with a log line giving the reason and the fatal stop
// "Unable to load existing Vendrel defintion: PATH"; a source whose status cannot be read,
// with the fatal stop of the walk's failure. Expiries are compared with the time at which the
// walk starts.
int VerifyTree(const std::string& ConfigPath, const std::string& SourcePath,
               const std::string& DefinitionPath);

}  // namespace vendrel
