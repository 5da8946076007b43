// Shared test fixtures: whether the build is sanitized, the configuration file that the
// defaults give and one that sets every key of [Vendrel], a way to show line breaks in
// failure messages, a scoped change of the local time zone, regular files of the system that
// cannot be opened or read, chains of directories deeper than any path, the placement rule
// of resources read plainly, and resources as generation makes them.
#pragma once

#include <string>
#include <vector>

#include "vendrel/base/sanitizers.h"
#include "vendrel/formats/vendrel.h"

namespace testing_support {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, under which a few cases
// (the allocator's own limits, signals in forked children) cannot be run.
inline constexpr bool kSanitized = VENDREL_ASAN || VENDREL_TSAN;

// The configuration file written from the built-in defaults with no template: sections and
// keys in their order, "=" aligned per section, CR LF line ends.
inline constexpr const char kDefaultIniLayout[] =
"[General]\r\n"
    "logPath = \r\n"
    "\r\n"
    "[Vendrel]\r\n"
    "tags         = \r\n"
    "publisher    = \r\n"
    "contactPoint = \r\n"
    "accessLevel  = Confidential\r\n"
    "rights       = Restricted\r\n"
    "license      = \r\n"
    "batch        = \r\n"
    "theme        = \r\n"
    "\r\n"
    "[Resources]\r\n"
    "author   = \r\n"
    "title    = documentName\r\n"
    "state    = active\r\n"
    "expires  = 7:0:0\r\n"
    "encoding = UTF-8\r\n"
    "version  = \r\n"
    "\r\n"
    "[Hash]\r\n"
    "hashAlgorithm    = SHA256\r\n"
    "signKey_File     = \r\n"
    "signKey_Password = \r\n"
    "\r\n"
    "[Network]\r\n"
    "proxyName       = \r\n"
    "proxyPort       = 0\r\n"
    "proxyUser       = \r\n"
    "proxyCredential = \r\n"
    "\r\n";

// A configuration file with `publisher` and set values for the other keys of [Vendrel]
// (tags "a, b,,c", batch 5), then "[Resources]" followed by `after` as it is.
std::string FullVendrelConfig(const std::string& publisher, const std::string& after);

// The placement rule read plainly: a scan for the first entry with the same name and URL,
// replaced in place, else an append. For names that are valid UTF-8, whose written form is
// the name itself.
void PlaceByScan(vendrel::List<vendrel::Resource>* list, const vendrel::Resource& r);

// A resource as generation describes a file named `name` with the default settings, its
// identifier, times, length, digest and record count made from `serial`.
vendrel::Resource GeneratedResource(const std::string& name, int serial);

// `s` with every CR and LF shown as \r and \n, for one-line failure messages.
std::string ShowLineBreaks(const std::string& s);

// Sets TZ (a POSIX rule needs no zone database) for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

// A regular file of the system, with the system's reason for the failure it gives.
struct FailingFile {
  std::string path;    // empty when this system has none
  std::string reason;  // as strerror gives it
};
// A regular file (a network attribute of the loopback device) that opens but whose first
// read fails.
FailingFile UnreadableFile();
// A regular file (a write-only kernel setting) that cannot be opened for reading, not even
// by root.
FailingFile UnopenableFile();

// A chain of `levels` directories below `parent`, each named `name`, made and removed
// through descriptors, since no path can name the lower end of a long one. Files made at
// the bottom with MakeFile are removed with it.
class DirectoryChain {
 public:
  DirectoryChain(const std::string& parent, int levels, const std::string& name);
  ~DirectoryChain();
  DirectoryChain(const DirectoryChain&) = delete;
  DirectoryChain& operator=(const DirectoryChain&) = delete;

  bool complete() const { return complete_; }
  // `relative_to` joined with the chain's names.
  std::string Path(const std::string& relative_to) const;
  // A regular file (a symbolic link to `link_target` when that is not empty) at the bottom.
  bool MakeFile(const std::string& file, const std::string& contents,
                const std::string& link_target = "");

 private:
  std::string name_;
  std::vector<int> fds_;
  std::vector<std::string> files_;
  bool complete_ = false;
};

}  // namespace testing_support
