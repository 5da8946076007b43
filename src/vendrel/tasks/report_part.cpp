/*
 * Turns findings into lines of compact JSON and back, with a running SHA-256 kept on both sides. A
 * writer goes Open, Begin, Add for each finding, Commit; Begin and Add both pass through Put,
 * which buffers the line and digests it. A reader goes Open, which decodes the head, then Next
 * until it first returns false, when an empty error text means a whole file. The two digests agree
 * only because each side hashes the same bytes, every line before the last one together with its
 * line feed. Encoders and decoders mirror each other, so a change to one format needs both.
 */
#include "vendrel/tasks/report_part.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "vendrel/formats/custom.h"
#include "vendrel/base/failure_text.h"
#include "vendrel/formats/json.h"
#include "vendrel/tasks/plan.h"
#include "vendrel/base/textfile.h"

namespace vendrel {
namespace {

// Counts and times are JSON numbers, exact up to 2^53.
constexpr double kMaxCount = 9007199254740992.0;
// The pieces a writer hands on and a reader reads.
constexpr size_t kChunk = size_t{1} << 20;

// The letters that name a finding's kind on its line.
constexpr char kKindLetters[] = {'M', 'C', 'N', 'U', 'S', 'F'};

// A value on one line: the project's writer of JSON strings and numbers, no blanks.
void AppendCompact(const GenericValue& v, std::string* out) {
  // The result holds no raw line feed, since JSON strings escape theirs; ReadLine relies on this
  // to split the file into values.
  switch (v.kind) {
    case GenericValue::Kind::kNull:
      out->append("null");
      break;
    case GenericValue::Kind::kBool:
      out->append(v.boolean ? "true" : "false");
      break;
    case GenericValue::Kind::kNumber: {
      std::string err;
      AppendJsonNumber(v.number, out, &err);  // finite counts only
      break;
    }
    case GenericValue::Kind::kString:
      AppendJsonString(v.string, out);
      break;
    case GenericValue::Kind::kArray:
      out->push_back('[');
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i > 0) out->push_back(',');
        AppendCompact(v.array[i], out);
      }
      out->push_back(']');
      break;
    case GenericValue::Kind::kObject:
      out->push_back('{');
      for (size_t i = 0; i < v.object.size(); ++i) {
        if (i > 0) out->push_back(',');
        AppendJsonString(v.object[i].first, out);
        out->push_back(':');
        AppendCompact(v.object[i].second, out);
      }
      out->push_back('}');
      break;
  }
}

// ReadText is the inverse: it undoes the escaping, so both must stay on the same pair of plan path
// functions.
GenericValue Text(std::string_view text) { return GenericText(EscapePlanPath(text)); }

GenericValue Number(int64_t n) { return GenericNumber(static_cast<double>(n)); }

// Members are given in byte order.
GenericValue Object(std::vector<std::pair<std::string, GenericValue>> members) {
  return GenericObject(std::move(members));
}

// A null `v`, as for a member that is absent, fails like a value of the wrong kind, so callers can
// pass a lookup straight in.
bool ReadText(const GenericValue* v, std::string* out) {
  return v != nullptr && v->kind == GenericValue::Kind::kString &&
         UnescapePlanPath(v->string, out);
}

bool ReadCount(const GenericValue* v, int64_t* out) {
  // Written as !(>= 0) so that a NaN is refused too. The floor test refuses fractions: 2.5 has
  // floor 2 and fails, while 0 and 2^53 itself pass. The bound also keeps the cast to int64_t
  // below in range.
  if (v == nullptr || v->kind != GenericValue::Kind::kNumber || !(v->number >= 0) ||
      v->number > kMaxCount || std::floor(v->number) != v->number) {
    return false;
  }
  *out = static_cast<int64_t>(v->number);
  return true;
}

// [seconds, nanoseconds] of a time.
GenericValue TimeValue(int64_t seconds, int64_t nanos) {
  GenericValue v;
  v.kind = GenericValue::Kind::kArray;
  v.array.push_back(GenericNumber(static_cast<double>(seconds)));
  v.array.push_back(GenericNumber(static_cast<double>(nanos)));
  return v;
}

bool ReadTime(const GenericValue* v, int64_t* seconds, int64_t* nanos) {
  // Exactly two elements are accepted. Seconds may be negative, for times before 1970, so they are
  // bounded by magnitude instead of going through ReadCount; nanoseconds must lie in 0 to
  // 999999999. For example, [-2,500000000] is a second and a half before 1970.
  if (v == nullptr || v->kind != GenericValue::Kind::kArray || v->array.size() != 2) return false;
  const GenericValue& s = v->array[0];
  if (s.kind != GenericValue::Kind::kNumber || !(std::fabs(s.number) <= kMaxCount) ||
      std::floor(s.number) != s.number || !ReadCount(&v->array[1], nanos) ||
      *nanos > 999999999) {
    return false;
  }
  *seconds = static_cast<int64_t>(s.number);
  return true;
}

std::string EncodeHead(const ReportPartHead& head) {
  const DefinitionMark& d = head.definition;
  // The content type stands first because IsReportPart compares the opening bytes of the file;
  // DecodeHead looks members up by name and does not depend on their order.
  GenericValue v = Object({
      {"content-type", GenericText(std::string(kReportPartContentType))},
      {"absoluteSource", Text(head.absolute_source)},
      {"definition", Object({{"modified", TimeValue(d.modified_seconds, d.modified_nanos)},
                             {"size", Number(d.size)},
                             {"uid", Text(d.uid)}})},
      {"names", GenericText(head.key == NameKey::kPath ? "path" : "name")},
      {"part", Number(static_cast<int64_t>(head.part))},
      {"parts", Number(static_cast<int64_t>(head.parts))},
      {"plan", Text(head.plan)},
      {"source", Text(head.source)},
      {"start", TimeValue(head.start.unix_seconds, head.start.nanos)},
  });
  std::string line;
  AppendCompact(v, &line);
  return line;
}

bool DecodeHead(std::string_view line, ReportPartHead* head, std::string* err) {
  GenericValue v;
  if (!DecodeGenericValue(line, &v, err)) return false;
  const GenericValue* type = MemberOf(v, "content-type");
  if (type == nullptr || type->kind != GenericValue::Kind::kString ||
      type->string != kReportPartContentType) {
    *err = "not a report part";
    return false;
  }
  // Filled locally and moved out at the end, so `*head` is untouched when any member is missing or
  // wrong.
  ReportPartHead h;
  const GenericValue* d = MemberOf(v, "definition");
  const GenericValue* names = MemberOf(v, "names");
  int64_t part = 0, parts = 0;
  // One chain, so the first bad member ends it. Parts are numbered from 0: with `parts` 4, `part`
  // may be 0 to 3, and 4 is refused.
  if (d == nullptr || !ReadText(MemberOf(*d, "uid"), &h.definition.uid) ||
      !ReadCount(MemberOf(*d, "size"), &h.definition.size) ||
      !ReadTime(MemberOf(*d, "modified"), &h.definition.modified_seconds,
                &h.definition.modified_nanos) ||
      names == nullptr || names->kind != GenericValue::Kind::kString ||
      !ParseNameKey(names->string, &h.key) || !ReadCount(MemberOf(v, "part"), &part) ||
      !ReadCount(MemberOf(v, "parts"), &parts) || parts < 1 ||
      parts > static_cast<int64_t>(kMaxParts) || part >= parts ||
      !ReadText(MemberOf(v, "plan"), &h.plan) || !ReadText(MemberOf(v, "source"), &h.source) ||
      !ReadText(MemberOf(v, "absoluteSource"), &h.absolute_source)) {
    *err = "the head of a report part is not well formed";
    return false;
  }
  int64_t seconds = 0, nanos = 0;
  if (!ReadTime(MemberOf(v, "start"), &seconds, &nanos)) {
    *err = "the head of a report part is not well formed";
    return false;
  }
  // The narrowing to 32 bits loses nothing, as ReadTime has already limited the nanoseconds to
  // 999999999.
  h.start = Timestamp{seconds, static_cast<int32_t>(nanos), 0};
  h.part = static_cast<size_t>(part);
  h.parts = static_cast<size_t>(parts);
  *head = std::move(h);
  return true;
}

// A finding's line: [KIND, PATH], then DETAIL for CHANGED, UNREADABLE and a failure, then,
// for a file that holds its key, the resource's index or the key.
std::string EncodeFinding(const Finding& f) {
  GenericValue v;
  v.kind = GenericValue::Kind::kArray;
  // The enum's numeric value picks the letter, and DecodeFinding turns the letter's position back
  // into the enum. The letters must therefore follow the order of FindingKind, and reordering
  // either changes the meaning of files already written.
  v.array.push_back(GenericText(std::string(1, kKindLetters[static_cast<size_t>(f.kind)])));
  v.array.push_back(Text(f.path));
  if (f.kind == FindingKind::kChanged || f.kind == FindingKind::kUnreadable ||
      f.kind == FindingKind::kFailure) {
    v.array.push_back(Text(f.detail));
  }
  // The JSON type tells the reader which of the two it has: a number is a resource index, a string
  // is a key. A changed file holding resource 12 becomes ["C",PATH,DETAIL,12]; a new file becomes
  // ["N",PATH,KEY].
  if (f.holds) {
    v.array.push_back(f.resource != CheckedDefinition::kNone
                          ? Number(static_cast<int64_t>(f.resource))
                          : Text(f.key));
  }
  std::string line;
  AppendCompact(v, &line);
  return line;
}

bool DecodeFinding(std::string_view line, StoredFinding* f) {
  GenericValue v;
  std::string err;
  if (!DecodeGenericValue(line, &v, &err) || v.kind != GenericValue::Kind::kArray ||
      v.array.size() < 2 || v.array[0].kind != GenericValue::Kind::kString ||
      v.array[0].string.size() != 1) {
    return false;
  }
  size_t kind = 0;
  while (kind < sizeof kKindLetters && kKindLetters[kind] != v.array[0].string[0]) ++kind;
  // The search ran past the last letter, so the kind is unknown; the cast below must not see that
  // value.
  if (kind == sizeof kKindLetters) return false;
  StoredFinding s;
  s.kind = static_cast<FindingKind>(kind);
  if (!ReadText(&v.array[1], &s.path)) return false;
  // Elements 0 and 1 are the kind and the path; `next` marks the first element not yet consumed,
  // so the same code serves lines with and without a detail.
  size_t next = 2;
  if (s.kind == FindingKind::kChanged || s.kind == FindingKind::kUnreadable ||
      s.kind == FindingKind::kFailure) {
    if (next >= v.array.size() || !ReadText(&v.array[next], &s.detail)) return false;
    ++next;
  }
  // A match, a change and a new file always hold their key (else they would be shadowed);
  // an unreadable file may; a shadowed file and a failure never do.
  const bool must = s.kind == FindingKind::kMatch || s.kind == FindingKind::kChanged ||
                    s.kind == FindingKind::kNew;
  const bool may = must || s.kind == FindingKind::kUnreadable;
  if (next < v.array.size()) {
    if (!may) return false;
    const GenericValue& key = v.array[next++];
    int64_t resource = 0;
    // An index is refused for a new file, and a key text for a match or a change; an unreadable
    // file may have either. So ["N",PATH,3] and ["M",PATH,KEY] both fail.
    if (key.kind == GenericValue::Kind::kNumber) {
      if (!ReadCount(&key, &resource) || s.kind == FindingKind::kNew) return false;
      s.resource = static_cast<size_t>(resource);
    } else if (!ReadText(&key, &s.key) || s.kind == FindingKind::kMatch ||
               s.kind == FindingKind::kChanged) {
      return false;
    }
    s.holds = true;
  } else if (must) {
    return false;
  }
  // Surplus elements make the line invalid instead of being ignored.
  if (next != v.array.size()) return false;
  *f = std::move(s);
  return true;
}

}  // namespace

Finding StoredFinding::View() const {
  Finding f;
  f.kind = kind;
  f.path = path;
  f.detail = detail;
  f.holds = holds;
  f.resource = resource;
  f.key = key;
  return f;
}

bool MarkDefinition(const std::string& path, const std::string& uid, DefinitionMark* mark,
                    std::string* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = FileOpError("stat", path, errno);
    return false;
  }
  // The identifier comes from the caller and is not read from the file here; only size and time
  // are. The mark is written only once the status query has succeeded.
  mark->uid = uid;
  mark->size = static_cast<int64_t>(st.st_size);
  mark->modified_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  mark->modified_nanos = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return true;
}

bool IsReportPart(std::string_view first_bytes) {
  // Built with the same string writer as the head, so the comparison is byte for byte, with no
  // blanks allowed. Fewer bytes than this opening give false, so the caller must read at least
  // that many.
  std::string opening = "{\"content-type\":";
  AppendJsonString(kReportPartContentType, &opening);
  return first_bytes.substr(0, opening.size()) == opening;
}

bool ReportPartWriter::Open(const std::string& path, std::string* err) {
  return file_.Open(path, 0644, err);
}

bool ReportPartWriter::Begin(const ReportPartHead& head, std::string* err) {
  // Not counted as a finding, though it is digested. It must precede the first Add, because the
  // reader takes the first line as the head.
  return Put(EncodeHead(head), err);
}

bool ReportPartWriter::Put(std::string_view line, std::string* err) {
  pending_.append(line).push_back('\n');
  // Hashes the line from its place at the end of the buffer, where its line feed already follows
  // it, so one update covers both.
  digest_.Update(reinterpret_cast<const unsigned char*>(pending_.data() + pending_.size() -
                                                        line.size() - 1),
                 line.size() + 1);
  // Lines gather until at least 1 MiB is pending, so a write failure may surface at a later Add or
  // only at Commit.
  if (pending_.size() < kChunk) return true;
  const bool ok = file_.Write(pending_, err);
  pending_.clear();
  return ok;
}

bool ReportPartWriter::Add(const Finding& f, std::string* err) {
  ++count_;
  return Put(EncodeFinding(f), err);
}

bool ReportPartWriter::Commit(std::string* err) {
  // Appended directly and not through Put: the digest is stated inside this line and so cannot
  // cover it.
  GenericValue last = Object({{"findings", Number(static_cast<int64_t>(count_))},
                              {"sha256", GenericText(digest_.HexDigest())}});
  AppendCompact(last, &pending_);
  pending_.push_back('\n');
  // Whatever is still below the chunk size goes out with the last line, before the file is put in
  // place.
  if (!file_.Write(pending_, err)) return false;
  pending_.clear();
  return file_.Commit(err);
}

ReportPartReader::~ReportPartReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool ReportPartReader::ReadLine(std::string* line, std::string* err) {
  line->clear();
  for (;;) {
    // The search starts at `at_`, past the lines already returned, so one chunk serves many lines
    // without another read.
    const size_t feed = buffer_.find('\n', at_);
    if (feed != std::string::npos) {
      line->append(buffer_, at_, feed - at_);
      at_ = feed + 1;
      fed_ = true;
      return true;
    }
    // No line feed in what is left: keep this beginning of the line and refill. A line longer than
    // a chunk grows over several rounds.
    line->append(buffer_, at_, std::string::npos);
    buffer_.clear();
    at_ = 0;
    if (end_) {
      fed_ = false;
      return !line->empty();  // a last line without its line feed is not whole
    }
    buffer_.resize(kChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      *err = FileOpError("read", path_, errno);
      buffer_.clear();
      return false;
    }
    // Shrunk to the bytes really read, or the search would find stale filler after a short read.
    // Zero bytes mark the end, and the next round returns what was gathered.
    buffer_.resize(static_cast<size_t>(n));
    if (n == 0) end_ = true;
  }
}

bool ReportPartReader::Open(const std::string& path, ReportPartHead* head, std::string* err) {
  path_ = path;
  struct stat st;
  fd_ = OpenRegularFile(path, &st, err);
  if (fd_ < 0) return false;
  std::string line;
  // An empty file gives false without an error text, so one is supplied here.
  if (!ReadLine(&line, err)) {
    if (err->empty()) *err = "not a report part";
    return false;
  }
  // The head counts towards the digest, as it did in the writer. ReadLine stripped the line feed,
  // so it is added back separately.
  digest_.Update(reinterpret_cast<const unsigned char*>(line.data()), line.size());
  digest_.Update(reinterpret_cast<const unsigned char*>("\n"), 1);
  return DecodeHead(line, head, err);
}

bool ReportPartReader::Next(StoredFinding* f, std::string* err) {
  err->clear();
  if (done_) return false;
  std::string line;
  if (!ReadLine(&line, err)) {
    if (err->empty()) *err = "cut short (no count and digest at its end)";
    return false;
  }
  // Findings are arrays and start with '[', so an opening brace can only be the closing line with
  // count and digest.
  if (!line.empty() && line[0] == '{') {
    done_ = true;
    GenericValue last;
    std::string why;
    int64_t count = 0;
    const GenericValue* sha = nullptr;
    // A last line without its line feed is refused even if its JSON is complete, since the writer
    // ends it with one.
    if (!fed_ || !DecodeGenericValue(line, &last, &why) ||
        !ReadCount(MemberOf(last, "findings"), &count) ||
        (sha = MemberOf(last, "sha256")) == nullptr ||
        sha->kind != GenericValue::Kind::kString) {
      *err = "cut short (its last line is not whole)";
      return false;
    }
    // Checked before the digest so that lost lines are reported with their numbers; a digest
    // mismatch alone then means altered content. The closing line itself has not been added to
    // either.
    if (static_cast<uint64_t>(count) != count_) {
      *err = "cut short or changed (" + std::to_string(count_) + " findings, not " +
             std::to_string(count) + ")";
      return false;
    }
    if (sha->string != digest_.HexDigest()) {
      *err = "changed (its digest is not that of its lines)";
      return false;
    }
    if (!ReadLine(&line, err)) return false;  // the end: err stays empty
    *err = "text after its last line";
    return false;
  }
  digest_.Update(reinterpret_cast<const unsigned char*>(line.data()), line.size());
  digest_.Update(reinterpret_cast<const unsigned char*>("\n"), 1);
  // Counted before decoding, so the error text numbers findings from 1: a bad first one is
  // "finding 1".
  ++count_;
  if (!DecodeFinding(line, f)) {
    *err = "finding " + std::to_string(count_) + " is not well formed";
    return false;
  }
  return true;
}

}  // namespace vendrel
