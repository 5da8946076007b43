#include "vendrel/tree/resource.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "vendrel/base/contentfile.h"
#include "vendrel/base/failure_text.h"
#include "vendrel/base/fatal.h"
#include "vendrel/base/hash.h"
#include "vendrel/base/logging.h"
#include "vendrel/base/paths.h"
#include "vendrel/base/uuid.h"

namespace vendrel {
namespace {

// Read size of the content pass: system calls cost nothing beside the digest at this size,
// and the buffer still fits the CPU's second-level cache.
constexpr size_t kContentBufferSize = 256 * 1024;
// Each read is digested and counted a slice at a time, so that the count finds the slice
// still in the first-level cache where the digest left it.
constexpr size_t kSliceSize = 16 * 1024;

std::atomic<BeforeReadHook> before_read_hook{nullptr};

// The digest of no bytes, for what is described without being read.
const std::string& EmptyDigest() {
  static const std::string digest = Sha256Hex("");
  return digest;
}

bool IsExcluded(const struct stat& st, const FileIdentity* exclude) {
  return exclude != nullptr && exclude->known && st.st_dev == exclude->device &&
         st.st_ino == exclude->inode;
}

// A failed status query: the file, a directory on its path or a link's target is not there,
// or something else went wrong.
void StatusFailed(const std::string& path, int error, FileFacts* facts) {
  if (error == ENOENT || error == ENOTDIR) {
    facts->missing = true;
  } else {
    facts->status_error = FileOpError("stat", path, error);
  }
}

// Describes the entry by its status `st` (links followed) alone, without reading it.
void FromStatus(const struct stat& st, const EntryLocation& where, int dirfd, bool digest,
                const FileIdentity* exclude, FileFacts* facts) {
  if (IsExcluded(st, exclude)) {
    facts->excluded = true;
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    struct stat own;
    facts->link_to_directory =
        where.type == EntryType::kSymlink ||
        (::fstatat(dirfd, where.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(own.st_mode));
    facts->directory = !facts->link_to_directory;
    return;
  }
  facts->size = static_cast<int64_t>(st.st_size);
  facts->mtime_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  facts->mtime_nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
  if (digest) facts->digest_hex = EmptyDigest();
}

// The fields of a regular file opened for its contents that come from its status `st`.
void SetRegularStatus(const struct stat& st, FileFacts* facts) {
  facts->mtime_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  facts->mtime_nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
  facts->regular = true;
  facts->device = st.st_dev;
  facts->inode = st.st_ino;
  facts->ctime_seconds = static_cast<int64_t>(st.st_ctim.tv_sec);
  facts->ctime_nanos = static_cast<int32_t>(st.st_ctim.tv_nsec);
}

// One pass over the contents of the open regular file, feeding the digest and the count
// with the same bytes.
void ReadContents(ContentFile& file, bool digest, bool count, ContentBuffer& buffer,
                  FileFacts* facts) {
  // One context per thread, started over for each file.
  Sha256* sha = nullptr;
  if (digest) {
    thread_local Sha256 kept;
    kept.Restart();
    sha = &kept;
  }
  for (;;) {
    ReadResult got = file.Read(buffer.data(), buffer.size());
    const size_t n = std::min(got.bytes, buffer.size());
    for (size_t at = 0; at < n; at += kSliceSize) {
      const size_t slice = std::min(kSliceSize, n - at);
      if (sha) sha->Update(buffer.data() + at, slice);
      if (count) facts->line_feeds += CountByte(buffer.data() + at, slice, '\n');
    }
    facts->bytes_read += static_cast<int64_t>(n);
    if (buffer.bytes_counter() != nullptr) {
      buffer.bytes_counter()->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    }
    if (buffer.after_read()) buffer.after_read()();
    if (!got.error.empty()) {
      facts->read_error = std::move(got.error);
      break;
    }
    if (got.end) break;
  }
  // After a read failure the digest is of no use; the count so far still is.
  if (sha && facts->read_error.empty()) facts->digest_hex = sha->HexDigest();
  facts->size = facts->bytes_read;
}

}  // namespace

ContentBuffer::ContentBuffer() : storage_(kContentBufferSize + kAlignment - 1) {
  const auto at = reinterpret_cast<uintptr_t>(storage_.data());
  offset_ = (kAlignment - at % kAlignment) % kAlignment;
}

FileIdentity IdentityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileIdentity{};
  return FileIdentity{true, st.st_dev, st.st_ino};
}

void SetBeforeReadHook(BeforeReadHook hook) { before_read_hook.store(hook); }

FileFacts MeasureFile(const EntryLocation& where, const std::string& path, bool digest,
                      bool count, ContentBuffer& buffer, const FileIdentity* exclude) {
  return MeasureFileAt(where.dir ? where.dir->fd() : AT_FDCWD, where, path, digest, count,
                       buffer, exclude);
}

FileFacts MeasureFileAt(int dirfd, const EntryLocation& where, const std::string& path,
                        bool digest, bool count, ContentBuffer& buffer,
                        const FileIdentity* exclude) {
  FileFacts facts;
  facts.name = BaseName(path);
  const bool read = digest || count;
  struct stat st;
  // What the listing did not show as a regular file is looked at before it is opened, so
  // that only regular files are ever opened (opening a device can have effects of its own).
  if (!read || where.type != EntryType::kRegular) {
    if (::fstatat(dirfd, where.name.c_str(), &st, 0) != 0) {
      StatusFailed(path, errno, &facts);
      return facts;
    }
    if (!read || !S_ISREG(st.st_mode)) {
      FromStatus(st, where, dirfd, digest, exclude, &facts);
      return facts;
    }
  }
  ContentFile file;
  std::string err;
  if (!file.OpenAt(dirfd, where.name, path, &err)) {
    const int error = file.error();
    if (error == ENOENT || error == ENOTDIR) {
      facts.missing = true;
    } else if (::fstatat(dirfd, where.name.c_str(), &st, 0) != 0) {
      StatusFailed(path, errno, &facts);
    } else if (!S_ISREG(st.st_mode)) {  // replaced since the listing (a socket: ENXIO)
      FromStatus(st, where, dirfd, digest, exclude, &facts);
    } else {
      facts.open_error = std::move(err);
      facts.size = static_cast<int64_t>(st.st_size);
      facts.mtime_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
      facts.mtime_nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
    }
    return facts;
  }
  if (!file.regular() || IsExcluded(file.status(), exclude)) {
    FromStatus(file.status(), where, dirfd, digest, exclude, &facts);
    return facts;
  }
  SetRegularStatus(file.status(), &facts);
  if (BeforeReadHook hook = before_read_hook.load(std::memory_order_relaxed)) {
    hook(path, file.fd());
  }
  ReadContents(file, digest, count, buffer, &facts);
  facts.changed = file.Changed();
  return facts;
}

FileFacts FileFacts::OfUnchangedFile(const std::string& path, const struct stat& st,
                                     int64_t size, std::string digest_hex, int64_t line_feeds) {
  FileFacts facts;
  facts.name = BaseName(path);
  SetRegularStatus(st, &facts);
  facts.size = size;
  facts.digest_hex = std::move(digest_hex);
  facts.line_feeds = line_feeds;
  return facts;
}

FileFacts MeasureFile(const std::string& path, bool digest, bool count, ContentBuffer& buffer) {
  return MeasureFile(EntryLocation{nullptr, path, EntryType::kUnknown}, path, digest, count,
                     buffer);
}

std::string LeftOutReason(const std::string& sourcePath, const FileFacts& facts,
                          bool* logged) {
  if (logged != nullptr) *logged = true;
  if (facts.missing) return "'" + sourcePath + "' file does not exist.";
  // Without a status there is no name, size or time to describe: the file is left out.
  if (!facts.status_error.empty()) return facts.status_error;
  if (facts.link_to_directory || facts.directory) {
    // A link to a directory is not followed (the walk would leave the tree or go round in
    // a loop), and a directory has no contents to describe.
    return "'" + sourcePath + "' is a " +
           (facts.link_to_directory ? "link to a directory" : "directory") + ", not described";
  }
  if (facts.excluded) {
    if (logged != nullptr) *logged = false;
    return "'" + sourcePath + "' is excluded.";
  }
  return std::string();
}

namespace {

// The resource of `facts` once every report is behind: the fields, the hash and the count.
Resource ResourceOf(const configuration& config, const std::string& urlPath, bool digest,
                    bool count, const FileFacts& facts, const Timestamp& now,
                    const Timestamp& modified, const Timestamp& expires, std::string uid) {
  Resource r;
  r.Uid = std::move(uid);
  r.State = config.state;
  r.Author = config.author;
  r.Expires = expires;
  r.Encoding = config.encoding;
  r.DocumentName = facts.name;
  if (config.title == "documentName") r.Title = facts.name;
  r.IssueDate = now;
  r.Modified = modified;
  r.Url = urlPath;
  r.Length = facts.size;
  if (digest) r.Hash = hash{config.hashAlgorithm, facts.digest_hex, !config.signKey_File.empty()};
  if (count) {
    // After a read failure the count of what was read stands, unreported.
    r.Attributes.emplace(1, RecordCountAttribute(facts.line_feeds));
  } else {
    r.Attributes.emplace();
  }
  return r;
}

}  // namespace

std::pair<Resource, std::string> BuildResource(const configuration& config,
                                               const std::string& sourcePath,
                                               const std::string& urlPath, bool digest,
                                               bool count, const FileFacts& facts,
                                               const Timestamp& now, const ResourceDates* dates) {
  bool logged = false;
  if (std::string failure = LeftOutReason(sourcePath, facts, &logged); !failure.empty()) {
    if (logged) WriteLog(failure);
    return {Resource{}, std::move(failure)};
  }

  // The reports that can end the run come in this order: the random source, the expiry
  // rule, the digest's open or read, the count's open.
  std::string uid = NewUid();
  std::string err;
  Timestamp expires;
  if (dates != nullptr && dates->have_expires) {
    expires = dates->expires;
  } else if (!ExpireDateAt(config.expires, now, &expires, &err)) {
    Panic(err);
  }
  if (digest) {
    if (!facts.open_error.empty()) FatalLog(facts.open_error);
    if (!facts.read_error.empty()) FatalLog(facts.read_error);
  }
  if (count && !facts.open_error.empty()) Panic(facts.open_error);
  const Timestamp modified =
      dates != nullptr ? dates->modified : LocalTime(facts.mtime_seconds, facts.mtime_nanos);
  Resource r =
      ResourceOf(config, urlPath, digest, count, facts, now, modified, expires, std::move(uid));
  if (facts.changed) WriteLog("'" + sourcePath + "' changed while it was read");
  return {std::move(r), std::string()};
}

bool BuildQuietResource(const configuration& config, const std::string& urlPath, bool digest,
                        bool count, const FileFacts& facts, const Timestamp& now,
                        const ResourceDates& dates, Resource* out) {
  if (facts.missing || !facts.status_error.empty() || facts.link_to_directory ||
      facts.directory || facts.excluded || facts.changed || !facts.open_error.empty() ||
      !facts.read_error.empty() || !dates.have_expires) {
    return false;
  }
  std::string uid;
  std::string err;
  if (!TryNewUid(&uid, &err)) return false;
  *out = ResourceOf(config, urlPath, digest, count, facts, now, dates.modified, dates.expires,
                    std::move(uid));
  return true;
}

std::pair<Resource, std::string> NewVendrelResource(configuration config,
                                                    const std::string& sourcePath,
                                                    const std::string& urlPath,
                                                    bool excludeHash, bool extendAttributes) {
  thread_local ContentBuffer buffer;
  const FileFacts facts = MeasureFile(sourcePath, !excludeHash, extendAttributes, buffer);
  return BuildResource(config, sourcePath, urlPath, !excludeHash, extendAttributes, facts,
                       Now());
}

}  // namespace vendrel
