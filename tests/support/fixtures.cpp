/*
 * Sets up the data and surroundings that tests start from: configuration text, sample resources, a
 * changed time zone, system files that fail on demand and very deep directories. ScopedTz and
 * DirectoryChain do their work in the constructor and undo it in the destructor, the first on the
 * environment of the whole process, the second through descriptors it holds open. UnreadableFile
 * and UnopenableFile share one search and differ in which step has to fail.
 */
#include "support/fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace testing_support {

void PlaceByScan(vendrel::List<vendrel::Resource>* list, const vendrel::Resource& r) {
  if (!*list) list->emplace();
  for (vendrel::Resource& entry : **list) {
    if (entry.DocumentName == r.DocumentName && entry.Url == r.Url) {
      entry = r;
      return;
    }
  }
  (*list)->push_back(r);
}

std::string FullVendrelConfig(const std::string& publisher, const std::string& after) {
  return "[Vendrel]\n"
         "publisher    = " + publisher + "\n"
         "contactPoint = data@acme.example\n"
         "accessLevel  = Public\n"
         "rights       = Open\n"
         "license      = CC0\n"
         "tags         = a, b,,c\n"
         "theme        = Sales\n"
         "batch        = 5\n"
         "[Resources]\n" + after;
}

std::string ShowLineBreaks(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

ScopedTz::ScopedTz(const char* tz) {
  // The value is copied because setenv may invalidate the string getenv returned. had_ tells an
  // unset TZ from one set to an empty string, so that the destructor restores either.
  if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ScopedTz::~ScopedTz() {
  if (had_) {
    ::setenv("TZ", old_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

namespace {

// The first of `paths` that is a regular file failing to open (`read` false) or, opened,
// failing to read, with its reason.
FailingFile FirstFailing(std::initializer_list<const char*> paths, bool read) {
  for (const char* path : paths) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // When opening is the step that must fail, a missing path is passed over as absent; when
      // reading is, a failed open just moves on to the next path.
      if (!read && errno != ENOENT) return {path, std::strerror(errno)};
      continue;
    }
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    const int error = errno;
    ::close(fd);
    if (read && n < 0) return {path, std::strerror(error)};
  }
  return {};
}

}  // namespace

FailingFile UnreadableFile() {
  return FirstFailing({"/sys/class/net/lo/speed", "/sys/class/net/lo/duplex"}, true);
}

FailingFile UnopenableFile() {
  return FirstFailing({"/proc/sys/vm/drop_caches", "/proc/sys/vm/compact_memory"}, false);
}

DirectoryChain::DirectoryChain(const std::string& parent, int levels, const std::string& name)
    : name_(name) {
  fds_.push_back(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < levels && fds_.back() >= 0; ++i) {
    // A failed mkdirat adds no descriptor, so a directory that already existed is not removed
    // later. A failed openat adds -1, which ends the loop but still has the destructor remove the
    // new directory.
    if (::mkdirat(fds_.back(), name_.c_str(), 0755) != 0) return;
    fds_.push_back(::openat(fds_.back(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  complete_ = fds_.back() >= 0;
}

DirectoryChain::~DirectoryChain() {
  for (const std::string& file : files_) ::unlinkat(fds_.back(), file.c_str(), 0);
  // A directory must be empty to go, hence files first and then the deepest level. With 2 levels
  // fds_ has 3 entries: i runs 2, 1, and the parent, entry 0, is only closed.
  for (size_t i = fds_.size() - 1; i > 0; --i) {
    if (fds_[i] >= 0) ::close(fds_[i]);
    ::unlinkat(fds_[i - 1], name_.c_str(), AT_REMOVEDIR);
  }
  if (fds_[0] >= 0) ::close(fds_[0]);
}

std::string DirectoryChain::Path(const std::string& relative_to) const {
  std::string path = relative_to;
  for (size_t i = 1; i < fds_.size(); ++i) path += "/" + name_;
  return path;
}

bool DirectoryChain::MakeFile(const std::string& file, const std::string& contents,
                              const std::string& link_target) {
  if (!complete_) return false;
  files_.push_back(file);
  if (!link_target.empty()) return ::symlinkat(link_target.c_str(), fds_.back(), file.c_str()) == 0;
  const int fd = ::openat(fds_.back(), file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, contents.data(), contents.size()) ==
                  static_cast<ssize_t>(contents.size());
  ::close(fd);
  return ok;
}

vendrel::Resource GeneratedResource(const std::string& name, int serial) {
  using namespace vendrel;
  Resource r;
  r.Title = name;
  char uid[40];
  // Serial 1 gives 00000001-0f1e-4d2c-8b3a-000000000008, 36 characters and the terminator in 40
  // bytes.
  std::snprintf(uid, sizeof uid, "%08x-0f1e-4d2c-8b3a-%012x", serial, serial * 7 + 1);
  r.Uid = uid;
  r.DocumentName = name;
  r.IssueDate = Timestamp{1700000000 + serial, serial * 1000, 3600};
  r.Modified = Timestamp{1600000000, 999999999, -7200};
  r.Expires = Timestamp{1900000000, 0, 0};
  r.State = "active";
  r.Length = 1000 + serial;
  std::string digest;
  for (int i = 0; i < 32; ++i) {
    static const char kHex[] = "0123456789abcdef";
    // The digest is computed from the serial, not hashed from content: for serial 1 the first
    // bytes are 31 and 48, written "1f30".
    const int b = (serial * 31 + i * 17) & 0xff;
    digest += kHex[b >> 4];
    digest += kHex[b & 15];
  }
  r.Hash = hash{"SHA256", digest, false};
  r.Url = "file://" + name;
  r.Encoding = "UTF-8";
  r.Attributes.emplace(1, Attribute{"dataset", "records", "count", "EQ",
                                    std::to_string(serial * 3)});
  return r;
}

}  // namespace testing_support
