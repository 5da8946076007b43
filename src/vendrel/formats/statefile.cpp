#include "vendrel/formats/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "vendrel/base/failure_text.h"
#include "vendrel/base/fast_paths.h"
#include "vendrel/base/logging.h"
#include "vendrel/base/paths.h"
#include "vendrel/base/work_files.h"
#include "vendrel/formats/threads.h"

namespace vendrel {
namespace {

// The text, line by line (every field of a line separated by a tab, paths and texts with
// backslash, tab and line feed escaped):
//   vendrel-state VERSION / source TEXT / root DEVICE INODE / start NS /
//   definition UID BATCH-BITS / files / one line per record / end COUNT SHA-256
// The trailer has a fixed length, so that it can be read first from the end of the file.
// Its digest is that of the text before it in pieces of kCheckPiece bytes from the start (the
// last one shorter): the SHA-256 of the pieces' own SHA-256 digests in hex, one after the
// other. So the pieces can be checked on several threads at once.
constexpr std::string_view kMagic = "vendrel-state\t";
constexpr std::string_view kEnd = "end\t";
constexpr size_t kTrailerSize = kEnd.size() + 16 + 1 + 64 + 1;
// The writer hands the safe writer pieces as large as its own staging buffer, which then go
// straight to the file instead of being copied once more; the reader reads smaller ones.
constexpr size_t kWriteChunk = 1 << 20;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kCheckPiece = 1 << 20;

void AppendEscaped(std::string* out, std::string_view text) {
  // Most names hold nothing to escape: one scan, one copy.
  if (text.find_first_of("\\\t\n") == std::string_view::npos) {
    out->append(text);
    return;
  }
  for (const char c : text) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

bool Unescape(std::string_view text, std::string* out) {
  if (text.find('\\') == std::string_view::npos) {
    out->assign(text);
    return true;
  }
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\': out->push_back('\\'); break;
      case 't': out->push_back('\t'); break;
      case 'n': out->push_back('\n'); break;
      default: return false;
    }
  }
  return true;
}

template <typename T>
void AppendNumber(std::string* out, T value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out->append(digits, static_cast<size_t>(end - digits));
}

void AppendHex16(std::string* out, uint64_t value) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out->push_back(kHex[(value >> shift) & 15]);
}

// Splits `line` at tabs into exactly `n` fields.
bool Fields(std::string_view line, std::string_view* fields, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const size_t tab = line.find('\t');
    if (i + 1 == n) {
      if (tab != std::string_view::npos) return false;
      fields[i] = line;
      return true;
    }
    if (tab == std::string_view::npos) return false;
    fields[i] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  return true;
}

template <typename T>
bool Number(std::string_view text, T* value, int base = 10) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

bool PreadAll(int fd, char* data, size_t n, int64_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, data, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

}  // namespace

void StateDigest::Update(const char* data, size_t n) {
  while (n > 0) {
    const size_t take = std::min(n, kCheckPiece - in_piece_);
    piece_.Update(reinterpret_cast<const unsigned char*>(data), take);
    in_piece_ += take;
    data += take;
    n -= take;
    if (in_piece_ == kCheckPiece) EndPiece();
  }
}

void StateDigest::EndPiece() {
  const std::string hex = piece_.HexDigest();
  whole_.Update(reinterpret_cast<const unsigned char*>(hex.data()), hex.size());
  piece_.Restart();
  in_piece_ = 0;
}

std::string StateDigest::Finish() {
  if (in_piece_ > 0) EndPiece();
  return whole_.HexDigest();
}

namespace {

// The trailer's digest of the first `size` bytes of `fd`, its pieces checked on up to
// `threads` threads (the caller's one of them); false when a piece cannot be read.
bool DigestOfText(int fd, int64_t size, size_t threads, std::string* digest) {
  const size_t pieces = static_cast<size_t>((size + kCheckPiece - 1) / kCheckPiece);
  std::vector<char> hexes(pieces * 64);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // Each piece is read in blocks: a piece's room on every thread would add megabytes to
    // the run's peak.
    std::vector<char> buffer(kChunk);
    Sha256 sha;
    for (size_t i; (i = next.fetch_add(1)) < pieces && !failed.load();) {
      const int64_t start = static_cast<int64_t>(i * kCheckPiece);
      const int64_t end = std::min<int64_t>(start + kCheckPiece, size);
      sha.Restart();
      for (int64_t at = start; at < end;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(kChunk, end - at));
        if (!PreadAll(fd, buffer.data(), n, at)) {
          failed.store(true);
          return;
        }
        sha.Update(reinterpret_cast<const unsigned char*>(buffer.data()), n);
        at += static_cast<int64_t>(n);
      }
      const std::string hex = sha.HexDigest();
      std::memcpy(hexes.data() + i * 64, hex.data(), 64);
    }
  };
  // Each thread takes the next piece not yet taken, until none is left.
  std::vector<Thread> helpers;
  if (FastPathOn(FastPath::kStateCheckThreads)) {
    const size_t wanted = std::min(threads, pieces);
    helpers.reserve(wanted > 0 ? wanted - 1 : 0);
    for (size_t t = 1; t < wanted; ++t) {
      helpers.emplace_back();
      if (!helpers.back().Start(work)) {
        helpers.pop_back();
        break;
      }
    }
  }
  work();
  for (Thread& helper : helpers) helper.Join();
  if (!helpers.empty()) NoteFastPath(FastPath::kStateCheckThreads);
  if (failed.load()) return false;
  Sha256 whole;
  whole.Update(reinterpret_cast<const unsigned char*>(hexes.data()), hexes.size());
  *digest = whole.HexDigest();
  return true;
}

// The SHA-256 of the first `size` bytes of the file at `fd`, read on this thread: the digest
// of a state of the first version, which digested its whole text at once.
bool PlainDigestOfText(int fd, int64_t size, std::string* digest) {
  std::vector<char> buffer(kChunk);
  Sha256 sha;
  for (int64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kChunk, size - at));
    if (!PreadAll(fd, buffer.data(), n, at)) return false;
    sha.Update(reinterpret_cast<const unsigned char*>(buffer.data()), n);
    at += static_cast<int64_t>(n);
  }
  *digest = sha.HexDigest();
  return true;
}

}  // namespace

std::string StatePath(const std::string& target) {
  std::string resolved, err;
  if (!ResolveTarget(target, &resolved, &err)) return std::string();
  const std::string dir = DirName(resolved);
  return (dir == "/" ? "/" : dir + "/") + WorkFileName(BaseName(resolved), "state");
}

bool StateWriter::Open(const std::string& path, int64_t* now_ns, std::string* err) {
  if (!file_.Open(path, 0644, err)) return false;
  struct stat st;
  if (::futimens(file_.fd(), nullptr) != 0 || ::fstat(file_.fd(), &st) != 0) {
    *err = FileOpError("stat", path, errno);
    file_.Abort();
    return false;
  }
  *now_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  digest_ = std::make_unique<StateDigest>();
  Reserve();
  // Without a thread, the pieces are digested and written as they fill.
  if (FastPathOn(FastPath::kStateWriteBehind) && thread_.Start([this] { WriteBehind(); })) {
    NoteFastPath(FastPath::kStateWriteBehind);
  }
  return true;
}

void StateWriter::Put(std::string_view text) {
  buffer_.append(text);
  if (buffer_.size() >= kWriteChunk) Hand();
}

void StateWriter::Hand() {
  if (!thread_.joinable()) {
    Write(buffer_);
    buffer_.clear();
    return;
  }
  // The piece's room comes back as the next buffer: no copy, and no allocation after the
  // first rounds.
  std::string* piece = pieces_.Fill();
  piece->swap(buffer_);
  buffer_.clear();
  pieces_.Publish();
  Reserve();
}

void StateWriter::Reserve() {
  // A piece ends with the line that takes it to a MiB or past: room for that at once, rather
  // than the doubling of a string that grows to twice as much.
  buffer_.reserve(kWriteChunk + 4096);
}

void StateWriter::Write(std::string_view piece) {
  digest_->Update(piece.data(), piece.size());
  if (!failed_ && !file_.Write(piece, &err_)) failed_ = true;
}

void StateWriter::WriteBehind() {
  while (const std::string* piece = pieces_.Next()) {
    Write(*piece);
    pieces_.Return();
  }
}

StateWriter::~StateWriter() { StopThread(); }

void StateWriter::StopThread() {
  if (!thread_.joinable()) return;
  pieces_.Close();
  thread_.Join();
}

void StateWriter::SetHeader(const StateHeader& h) {
  std::string text;
  text.reserve(256);
  text.append(kMagic);
  AppendNumber(&text, kStateVersion);
  text.append("\nsource\t");
  AppendEscaped(&text, h.source);
  text.append("\nroot\t");
  AppendNumber(&text, h.root_device);
  text.push_back('\t');
  AppendNumber(&text, h.root_inode);
  text.append("\nstart\t");
  AppendNumber(&text, h.start_ns);
  text.append("\ndefinition\t");
  AppendEscaped(&text, h.definition_uid);
  text.push_back('\t');
  uint64_t bits;
  std::memcpy(&bits, &h.batch, sizeof bits);
  AppendHex16(&text, bits);
  text.append("\nfiles\n");
  Put(text);
}

void StateWriter::RecordLine(const FileRecord& r, std::string* out) {
  std::string& line = *out;
  AppendEscaped(&line, r.path);
  for (const int64_t n : {static_cast<int64_t>(r.device), static_cast<int64_t>(r.inode), r.size,
                          r.mtime_ns, r.ctime_ns}) {
    line.push_back('\t');
    AppendNumber(&line, n);
  }
  line.push_back('\t');
  line.append(r.digest);
  line.push_back('\t');
  AppendNumber(&line, r.count);
  line.push_back('\n');
}

void StateWriter::Add(const FileRecord& r) {
  thread_local std::string line;
  line.clear();
  RecordLine(r, &line);
  AddLine(line);
}

void StateWriter::AddLine(std::string_view line) {
  Put(line);
  ++records_;
}

bool StateWriter::Commit(std::string* err) {
  if (!digest_) {
    *err = "not open";
    return false;
  }
  Hand();
  StopThread();
  std::string trailer(kEnd);
  AppendHex16(&trailer, records_);
  trailer.push_back('\t');
  trailer.append(digest_->Finish());
  trailer.push_back('\n');
  if (!failed_ && !file_.Write(trailer, &err_)) failed_ = true;
  if (failed_) {
    *err = err_;
    file_.Abort();
    return false;
  }
  return file_.Commit(err);
}

StateReader::~StateReader() {
  batches_.Stop();
  thread_.Join();
  if (fd_ >= 0) ::close(fd_);
}

bool StateReader::Open(const std::string& path, std::string* why) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    *why = errno == ENOENT ? "there is none" : "it cannot be opened: " + FileOpError("open", path, errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
    return false;
  }
  const int64_t size = st.st_size;
  // The version first: a later layout may change everything after it.
  char head[32] = {};
  const size_t head_size = std::min<int64_t>(size, sizeof head);
  if (!PreadAll(fd_, head, head_size, 0) ||
      std::string_view(head, head_size).substr(0, kMagic.size()) != kMagic) {
    *why = "it is not a state file";
    return false;
  }
  std::string_view version(head + kMagic.size(), head_size - kMagic.size());
  version = version.substr(0, version.find('\n'));
  int number = 0;
  // A state of the first version differs only in its trailer's digest, so it is still used.
  if (!Number(version, &number) || (number != kStateVersion && number != 1)) {
    *why = "it is of another version";
    return false;
  }
  char trailer[kTrailerSize];
  std::string_view fields[3];
  uint64_t records = 0;
  if (size < static_cast<int64_t>(kTrailerSize) ||
      !PreadAll(fd_, trailer, kTrailerSize, size - kTrailerSize) ||
      trailer[kTrailerSize - 1] != '\n' ||
      !Fields(std::string_view(trailer, kTrailerSize - 1), fields, 3) ||
      fields[0] != kEnd.substr(0, 3) || !Number(fields[1], &records, 16)) {
    *why = "it is cut short";
    return false;
  }
  body_end_ = size - static_cast<int64_t>(kTrailerSize);
  buffer_.resize(kChunk);
  std::string digest;
  if (!(number == 1 ? PlainDigestOfText(fd_, body_end_, &digest)
                    : DigestOfText(fd_, body_end_, ThreadCount(), &digest))) {
    *why = "it cannot be read";
    return false;
  }
  if (digest != fields[2]) {
    *why = "it is damaged";
    return false;
  }
  // The header.
  std::string_view line, f[3];
  uint64_t bits = 0;
  bool ok = Line(&line) && Line(&line) && Fields(line, f, 2) && f[0] == "source" &&
            Unescape(f[1], &header_.source) && Line(&line) && Fields(line, f, 3) &&
            f[0] == "root" && Number(f[1], &header_.root_device) &&
            Number(f[2], &header_.root_inode) && Line(&line) && Fields(line, f, 2) &&
            f[0] == "start" && Number(f[1], &header_.start_ns) && Line(&line) &&
            Fields(line, f, 3) && f[0] == "definition" &&
            Unescape(f[1], &header_.definition_uid) && f[2].size() == 16 &&
            Number(f[2], &bits, 16) && Line(&line) && line == "files";
  if (!ok) {
    *why = "it is damaged";
    return false;
  }
  std::memcpy(&header_.batch, &bits, sizeof bits);
  return true;
}

bool StateReader::Fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);  // a line longer than a chunk
  const size_t n =
      static_cast<size_t>(std::min<int64_t>(buffer_.size() - end_, body_end_ - file_pos_));
  if (n == 0 || !PreadAll(fd_, buffer_.data() + end_, n, file_pos_)) return false;
  end_ += n;
  file_pos_ += static_cast<int64_t>(n);
  return true;
}

bool StateReader::Line(std::string_view* line) {
  for (;;) {
    const char* start = buffer_.data() + begin_;
    const void* lf = std::memchr(start, '\n', end_ - begin_);
    if (lf != nullptr) {
      const size_t length = static_cast<size_t>(static_cast<const char*>(lf) - start);
      *line = std::string_view(start, length);
      begin_ += length + 1;
      return true;
    }
    if (!Fill()) return false;
  }
}

bool StateReader::Next(FileRecord* r) {
  if (!started_) {
    started_ = true;
    // Without a thread, records are parsed here, one per call.
    if (fd_ >= 0) thread_.Start([this] { ReadAhead(); });
  }
  if (!thread_.joinable()) return Parse(r);
  while (batch_ == nullptr || taken_ == batch_->count) {
    if (batch_ != nullptr) batches_.Return();
    if ((batch_ = batches_.Next()) == nullptr) return false;
    taken_ = 0;
  }
  std::swap(*r, batch_->records[taken_++]);
  return true;
}

void StateReader::ReadAhead() {
  for (;;) {
    Batch* batch = batches_.Fill();
    if (batch == nullptr) break;
    batch->count = 0;
    while (batch->count < kBatch && Parse(&batch->records[batch->count])) ++batch->count;
    const bool last = batch->count < kBatch;
    batches_.Publish();
    if (last) break;
  }
  batches_.Close();
}

bool StateReader::Parse(FileRecord* r) {
  std::string_view line, f[8];
  int64_t device = 0, inode = 0;
  if (fd_ < 0 || !Line(&line) || !Fields(line, f, 8) || !Unescape(f[0], &r->path) ||
      !Number(f[1], &device) || !Number(f[2], &inode) || !Number(f[3], &r->size) ||
      !Number(f[4], &r->mtime_ns) || !Number(f[5], &r->ctime_ns) || f[6].size() != 64 ||
      !Number(f[7], &r->count)) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  r->device = static_cast<uint64_t>(device);
  r->inode = static_cast<uint64_t>(inode);
  r->digest.assign(f[6]);
  return true;
}

}  // namespace vendrel
