#include "vendrel/resource.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "vendrel/attributes.h"
#include "vendrel/hash.h"
#include "vendrel/logging.h"
#include "vendrel/paths.h"
#include "vendrel/uuid.h"

namespace vendrel {
namespace {

// Read size of the content pass: system calls cost nothing beside the digest at this size,
// and the buffer still fits the CPU's second-level cache.
constexpr size_t kContentBufferSize = 256 * 1024;
// Each read is digested and counted a slice at a time, so that the count finds the slice
// still in the first-level cache where the digest left it.
constexpr size_t kSliceSize = 16 * 1024;

// One pass over the contents feeding the digest and the count with the same bytes.
void ReadContents(const std::string& path, bool digest, bool count, ContentBuffer& buffer,
                  FileFacts* facts) {
  ContentFile file;
  if (!file.Open(path, &facts->open_error)) return;
  std::optional<Sha256> sha;
  if (digest) sha.emplace();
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
    if (!got.error.empty()) {
      facts->read_error = std::move(got.error);
      break;
    }
    if (got.end) break;
  }
  // After a read failure the digest is of no use; the count so far still is.
  if (sha && facts->read_error.empty()) {
    facts->digest_hex = sha->HexDigest();
    facts->digested = true;
  }
  facts->counted = count;
}

}  // namespace

ContentBuffer::ContentBuffer() : storage_(kContentBufferSize + kAlignment - 1) {
  const auto at = reinterpret_cast<uintptr_t>(storage_.data());
  offset_ = (kAlignment - at % kAlignment) % kAlignment;
}

FileFacts MeasureFile(const std::string& path, bool digest, bool count, ContentBuffer& buffer) {
  FileFacts facts;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Not there: the file, a directory on its path, or a symbolic link's target.
    if (errno == ENOENT || errno == ENOTDIR) {
      facts.missing = true;
    } else {
      facts.status_error = FileOpError("stat", path, errno);
    }
    return facts;
  }
  facts.name = BaseName(path);
  facts.size = static_cast<int64_t>(st.st_size);
  facts.mtime_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  facts.mtime_nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
  if (digest || count) ReadContents(path, digest, count, buffer, &facts);
  return facts;
}

namespace {

// The resource of `facts` once every report is behind: the fields, the hash and the count.
// Facts that were not measured are measured now (NewVendrelHash and the attribute count
// make their own reports then).
Resource ResourceOf(const configuration& config, const std::string& sourcePath,
                    const std::string& urlPath, bool digest, bool count, const FileFacts& facts,
                    const Timestamp& now, const Timestamp& modified, const Timestamp& expires,
                    std::string uid) {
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
  if (digest) {
    if (facts.digested) {
      r.Hash = hash{config.hashAlgorithm, facts.digest_hex, !config.signKey_File.empty()};
    } else {  // not measured: digest the file now
      r.Hash = NewVendrelHash(config.hashAlgorithm, sourcePath, "", config.signKey_File);
    }
  }
  if (!count) {
    r.Attributes.emplace();
  } else if (facts.counted) {
    // After a read failure the count of what was read stands, unreported.
    r.Attributes.emplace(1, RecordCountAttribute(facts.line_feeds));
  } else {  // not measured: count now
    r.Attributes = NewDefaultExtensionAttributes(sourcePath, true);
  }
  return r;
}

}  // namespace

std::pair<Resource, std::string> BuildResource(const configuration& config,
                                               const std::string& sourcePath,
                                               const std::string& urlPath, bool digest,
                                               bool count, const FileFacts& facts,
                                               const Timestamp& now, const ResourceDates* dates) {
  if (facts.missing) {
    std::string failure = "'" + sourcePath + "' file does not exist.";
    WriteLog(failure);
    return {Resource{}, std::move(failure)};
  }
  if (!facts.status_error.empty()) {
    // Without a status there is no name, size or time to describe: the file is left out.
    WriteLog(facts.status_error);
    return {Resource{}, facts.status_error};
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
  return {ResourceOf(config, sourcePath, urlPath, digest, count, facts, now, modified, expires,
                     std::move(uid)),
          std::string()};
}

bool BuildQuietResource(const configuration& config, const std::string& urlPath, bool digest,
                        bool count, const FileFacts& facts, const Timestamp& now,
                        const ResourceDates& dates, Resource* out) {
  if (facts.missing || !facts.status_error.empty() || !facts.open_error.empty() ||
      !facts.read_error.empty() || !dates.have_expires || (digest && !facts.digested) ||
      (count && !facts.counted)) {
    return false;
  }
  std::string uid;
  std::string err;
  if (!TryNewUid(&uid, &err)) return false;
  *out = ResourceOf(config, std::string(), urlPath, digest, count, facts, now, dates.modified,
                    dates.expires, std::move(uid));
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
