// Reading a definition: its members into the typed records, on the JSON reader's token
// layer. Members match their fields exactly, then ignoring ASCII letter case; unknown ones are
// checked and skipped; null leaves a field as it is and makes a list absent. Resources are
// read into full records or into the checked fields VERIFY needs, by the same code: a field
// that a record does not keep is read and checked all the same, then dropped.
#include "vendrel/formats/json.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <variant>
#include <vector>

#include "vendrel/base/ascii.h"
#include "vendrel/formats/compact.h"
#include "vendrel/base/fast_paths.h"
#include "vendrel/formats/json_read.h"
#include "vendrel/base/ordered.h"

namespace vendrel {
namespace {

// The least bytes of text per piece of a resource list read in pieces.
constexpr size_t kPieceBytes = size_t{1} << 20;
std::atomic<size_t> piece_bytes{kPieceBytes};

// Keys of the records' fields, in field order.
constexpr std::string_view kDefinitionKeys[] = {
    "content-type", "title",       "uid",         "description", "modified", "publisher",
    "contactPoint", "accessLevel", "rights",      "tags",        "license",  "state",
    "batch",        "describedBy", "landingPage", "theme",       "resources", "custom"};
constexpr std::string_view kResourceKeys[] = {
    "title",  "uid",         "documentName", "issueDate",    "modified", "expires",
    "state",  "author",      "length",       "Hash",         "description", "url",
    "version", "content-type", "encoding",   "compression",  "encryption", "attributes"};
constexpr std::string_view kHashKeys[] = {"algo", "value", "signed"};
constexpr std::string_view kAttributeKeys[] = {"category", "name", "function", "comparison",
                                               "value"};

// The field for `key`: the exact key first (trying `hint`, the field after the last one
// matched, before the others, since members mostly come in field order), then the first
// field whose key differs only in ASCII letter case. -1 for none.
template <size_t N>
int MatchField(std::string_view key, const std::string_view (&keys)[N], size_t hint) {
  if (hint < N && keys[hint] == key) return static_cast<int>(hint);
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (EqualsIgnoringAsciiCase(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

const char* KindName(char c) {
  switch (c) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

// `key` in quotes, to open a failure text about its field.
std::string Quoted(std::string_view key) {
  std::string q;
  q.reserve(key.size() + 2);
  q += '"';
  q += key;
  q += '"';
  return q;
}

// Where the members of one resource go: every field of a Resource; for a CheckedResource
// only what it keeps, the others null.
struct ResourceSlots {
  std::string* title = nullptr;
  std::string* uid = nullptr;
  std::string* document_name = nullptr;
  Timestamp* issue_date = nullptr;
  Timestamp* modified = nullptr;
  Timestamp* expires = nullptr;
  std::string* state = nullptr;
  std::string* author = nullptr;
  int64_t* length = nullptr;
  std::string* hash_algo = nullptr;
  std::string* hash_value = nullptr;
  bool* hash_signed = nullptr;
  std::string* description = nullptr;
  std::string* url = nullptr;
  std::string* version = nullptr;
  std::string* content_type = nullptr;
  std::string* encoding = nullptr;
  std::string* compression = nullptr;
  std::string* encryption = nullptr;
};

ResourceSlots SlotsOf(Resource* r) {
  return ResourceSlots{&r->Title,        &r->Uid,         &r->DocumentName, &r->IssueDate,
                       &r->Modified,     &r->Expires,     &r->State,        &r->Author,
                       &r->Length,       &r->Hash.Algo,   &r->Hash.Value,   &r->Hash.Signed,
                       &r->Description,  &r->Url,         &r->Version,      &r->Content_Type,
                       &r->Encoding,     &r->Compression, &r->Encryption};
}

ResourceSlots SlotsOf(CheckedResource* r) {
  ResourceSlots s;
  s.document_name = &r->DocumentName;
  s.expires = &r->Expires;
  s.length = &r->Length;
  s.hash_value = &r->HashValue;
  s.url = &r->Url;
  return s;
}

class DefinitionReader : public JsonReader {
 public:
  using JsonReader::JsonReader;

  // A long resource list is read in pieces on up to `workers` threads.
  void set_workers(size_t workers) { workers_ = workers; }
  // Where the forms of packed resources go; without it (null) every resource is kept in full.
  void set_forms(std::vector<std::unique_ptr<CompactForm>>* forms) { forms_ = forms; }
  // Told of the stretches of the resource list that reading has gone past (may be null).
  void set_passed(const TextPassed* passed) { passed_ = passed; }

  // The whole text as a definition into `*v`, its resources into `*resources` (v->Resources
  // for full records): an object, or null for none.
  template <class R>
  bool Document(Vendrel* v, List<R>* resources) {
    SkipWs();
    const char* at = p_;
    if (p_ < end_ && *p_ == '{') {
      if (!DefinitionObject(v, resources)) return false;
      if (!IsDefinition(at, v)) return false;
    } else if (!Any(nullptr)) {
      return false;
    }
    if (!AtEnd()) return false;
    if (*at != '{' && *at != 'n') {
      return Fail(at, std::string("the document is ") + KindName(*at) + ", not an object");
    }
    return true;
  }

 private:
  // Whether the object read from `at` is a definition, and not another document that says
  // what it is (a plan): a content type, when it has one that is not empty, that is the
  // definition's (ASCII letter case aside), and at least one member of a definition unless
  // it has none. (The empty one says nothing: a re-run over `{}` writes it.) False
  // with the failure, so that no run ever replaces such a document.
  bool IsDefinition(const char* at, const Vendrel* v) {
    if (content_type_at_ != nullptr && !v->Content_type.empty() &&
        !EqualsIgnoringAsciiCase(v->Content_type, kDefinitionContentType)) {
      // Not a long text quoted whole in a log line.
      constexpr size_t kShown = 80;
      const std::string_view type = v->Content_type;
      return Fail(content_type_at_,
                  "the document is not a definition: its content-type is " +
                      Quoted(type.substr(0, kShown)) + (type.size() > kShown ? "..." : ""));
    }
    const char* first = SkipWhiteSpace(at + 1, end_);
    if (fields_read_ == 0 && first < end_ && *first != '}') {
      return Fail(at, "the document is not a definition: it has none of a definition's members");
    }
    return true;
  }

  // A value of the wrong kind for the field `key`. A value that is not even JSON is
  // reported as such.
  bool WrongKind(const char* at, std::string_view key, std::string_view wanted) {
    if (!Any(nullptr)) return false;
    return Fail(at, Quoted(key) + " needs " + std::string(wanted) + ", found " + KindName(*at));
  }

  // null leaves a field as it is; true when p_ stood at null (now consumed).
  bool Null(bool* was_null) {
    *was_null = *p_ == 'n';
    return !*was_null || Literal("null");
  }

  // A field's value that is not of its kind (`wanted`): null, which leaves the field as it
  // is, or a failure.
  bool NullOr(std::string_view key, std::string_view wanted) {
    bool null;
    if (!Null(&null)) return false;
    return null || WrongKind(p_, key, wanted);
  }

  // Typed fields. Each starts at its value (p_ < end_, blanks skipped). A null `dst` reads
  // and checks the value without keeping it.

  bool Text(std::string* dst, std::string_view key) {
    if (*p_ == '"') {
      std::string_view s;
      if (!String(&s)) return false;
      if (dst != nullptr) dst->assign(s);
      return true;
    }
    return NullOr(key, "a string");
  }

  bool Float(double* dst, std::string_view key) {
    const char* at = p_;
    if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
      std::string_view tok;
      bool integer;
      return NumberToken(&tok, &integer) && ToDouble(at, tok, dst);
    }
    return NullOr(key, "a number");
  }

  bool Integer(int64_t* dst, std::string_view key) {
    int64_t dropped;
    if (dst == nullptr) dst = &dropped;
    const char* at = p_;
    if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
      std::string_view tok;
      bool integer;
      if (!NumberToken(&tok, &integer)) return false;
      if (!integer) {
        return Fail(at, Quoted(key) + " needs an integer, found " + Shorten(tok));
      }
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), *dst);
      if (r.ec != std::errc()) {
        return Fail(at, Quoted(key) + " integer " + Shorten(tok) +
                            " is beyond the signed 64-bit range");
      }
      return true;
    }
    return NullOr(key, "an integer");
  }

  bool Bool(bool* dst, std::string_view key) {
    if (*p_ == 't' || *p_ == 'f') {
      const bool value = *p_ == 't';
      if (dst != nullptr) *dst = value;
      return Literal(value ? "true" : "false");
    }
    return NullOr(key, "a boolean");
  }

  bool Time(Timestamp* dst, std::string_view key) {
    Timestamp dropped;
    if (dst == nullptr) dst = &dropped;
    const char* at = p_;
    if (*p_ == '"') {
      std::string_view s;
      if (!String(&s)) return false;
      std::string why;
      if (!ParseTimestamp(s, dst, &why)) {
        return Fail(at, Quoted(key) + " is not an RFC 3339 time stamp: " + why);
      }
      return true;
    }
    return NullOr(key, "a time stamp string");
  }

  // Whether the string at p_ is exactly `key` in quotes, without escapes.
  bool NextIsKey(std::string_view key) const {
    const size_t n = key.size();
    return static_cast<size_t>(end_ - p_) >= n + 2 && p_[n + 1] == '"' &&
           std::memcmp(p_ + 1, key.data(), n) == 0;
  }

  // Members of an object at p_ ('{'): `member(field)` reads the value of each member whose
  // key matches a field of `keys`; the others are checked and skipped.
  template <size_t N, class F>
  bool Members(const std::string_view (&keys)[N], F&& member) {
    bool empty = false;
    if (!Open('}', &empty)) return false;
    if (empty) return true;
    size_t hint = 0;
    for (;;) {
      if (p_ >= end_ || *p_ != '"') return Unexpected("a member name");
      int field;
      if (hint < N && NextIsKey(keys[hint])) {
        // Members mostly come in field order, written without escapes.
        field = static_cast<int>(hint);
        p_ += keys[hint].size() + 2;
      } else {
        std::string_view key;
        if (!String(&key)) return false;
        field = MatchField(key, keys, hint);
      }
      if (!Colon()) return false;
      if (p_ >= end_) return Unexpected("a value");
      if (field < 0) {
        if (!Any(nullptr)) return false;
      } else {
        hint = static_cast<size_t>(field) + 1;
        if (!member(field)) return false;
      }
      bool more = false;
      if (!Next('}', &more)) return false;
      if (!more) return true;
    }
  }

  // A list field at p_: null makes it absent, an array present with `element` reading each
  // entry into a fresh one.
  template <class T, class F>
  bool ListOf(List<T>* dst, std::string_view key, F&& element) {
    if (*p_ == '[') {
      bool empty = false;
      if (!Open(']', &empty)) return false;
      dst->emplace();
      if (empty) return true;
      std::vector<T>& items = **dst;
      for (;;) {
        if (p_ >= end_) return Unexpected("a value");
        if (!element(&items)) return false;
        bool more = false;
        if (!Next(']', &more)) return false;
        if (!more) return true;
      }
    }
    bool null;
    if (!Null(&null)) return false;
    if (null) {
      dst->reset();
      return true;
    }
    return WrongKind(p_, key, "an array");
  }

  // A record field at p_: an object fills it member by member, null leaves it.
  template <size_t N, class F>
  bool Record(std::string_view key, const std::string_view (&keys)[N], F&& member) {
    if (*p_ == '{') return Members(keys, member);
    return NullOr(key, "an object");
  }

  bool HashRecord(const ResourceSlots& s) {
    return Record("Hash", kHashKeys, [&](int field) {
      switch (field) {
        case 0:
          return Text(s.hash_algo, "algo");
        case 1:
          return Text(s.hash_value, "value");
        default:
          return Bool(s.hash_signed, "signed");
      }
    });
  }

  bool AttributeRecord(Attribute* a) {
    return Record("attributes", kAttributeKeys, [&](int field) {
      std::string* fields[] = {&a->Category, &a->Name, &a->Function, &a->Comparison, &a->Value};
      return Text(fields[field], kAttributeKeys[field]);
    });
  }

  // The attribute list of a resource.
  bool Attributes(Resource* r, std::string_view key) {
    return ListOf(&r->Attributes, key, [&](std::vector<Attribute>* items) {
      return AttributeRecord(&items->emplace_back());
    });
  }

  // Each attribute is read into a scratch record and only the first record-count one is
  // kept. A later "attributes" member replaces the list, so it starts afresh.
  bool Attributes(CheckedResource* r, std::string_view key) {
    r->HasRecordCount = false;
    r->RecordCount.clear();
    List<Attribute> list;  // stays empty
    return ListOf(&list, key, [&](std::vector<Attribute>*) {
      Attribute& a = scratch_attribute_;
      for (std::string* field : {&a.Category, &a.Name, &a.Function, &a.Comparison, &a.Value}) {
        field->clear();
      }
      if (!AttributeRecord(&a)) return false;
      if (!r->HasRecordCount && IsRecordCountAttribute(a)) {
        r->HasRecordCount = true;
        r->RecordCount = a.Value;
      }
      return true;
    });
  }

  // One resource into a Resource or a CheckedResource.
  template <class R>
  bool ResourceRecord(R* r) {
    const ResourceSlots s = SlotsOf(r);
    return Record("resources", kResourceKeys, [&](int field) {
      std::string_view key = kResourceKeys[field];
      switch (field) {
        case 0:
          return Text(s.title, key);
        case 1:
          return Text(s.uid, key);
        case 2:
          return Text(s.document_name, key);
        case 3:
          return Time(s.issue_date, key);
        case 4:
          return Time(s.modified, key);
        case 5:
          return Time(s.expires, key);
        case 6:
          return Text(s.state, key);
        case 7:
          return Text(s.author, key);
        case 8:
          return Integer(s.length, key);
        case 9:
          return HashRecord(s);
        case 10:
          return Text(s.description, key);
        case 11:
          return Text(s.url, key);
        case 12:
          return Text(s.version, key);
        case 13:
          return Text(s.content_type, key);
        case 14:
          return Text(s.encoding, key);
        case 15:
          return Text(s.compression, key);
        case 16:
          return Text(s.encryption, key);
        default:
          return Attributes(r, key);
      }
    });
  }

  // One resource packed where it can be: read as a full record, then packed in one of the
  // forms this reader has made (the last one used first), or in a form made from it when it
  // fits one of its own (at most kMaxForms forms, tried on at most kMaxFormTrials
  // resources), or else kept in full; kept in full without a place for forms.
  bool ResourceRecord(PackedEntry* e) {
    ClearKeepingRoom(&scratch_);
    if (!ResourceRecord(&scratch_)) return false;
    if (forms_ == nullptr) {
      e->full = std::make_unique<Resource>(std::move(scratch_));
      return true;
    }
    if (form_ != nullptr && form_->Pack(scratch_, &e->packed)) return true;
    for (const CompactForm* form : own_forms_) {
      if (form != form_ && form->Pack(scratch_, &e->packed)) {
        form_ = form;
        return true;
      }
    }
    if (own_forms_.size() < kMaxForms && form_trials_ < kMaxFormTrials) {
      ++form_trials_;
      auto form = std::make_unique<CompactForm>(scratch_);
      if (form->Pack(scratch_, &e->packed)) {
        form_ = form.get();
        own_forms_.push_back(form_);
        forms_->push_back(std::move(form));
        return true;
      }
    }
    e->full = std::make_unique<Resource>(std::move(scratch_));
    return true;
  }

  // `*r` as a new Resource is, its strings keeping their room.
  static void ClearKeepingRoom(Resource* r) {
    for (std::string* text : {&r->Title, &r->Uid, &r->DocumentName, &r->State, &r->Author,
                              &r->Hash.Algo, &r->Hash.Value, &r->Description, &r->Url,
                              &r->Version, &r->Content_Type, &r->Encoding, &r->Compression,
                              &r->Encryption}) {
      text->clear();
    }
    r->IssueDate = r->Modified = r->Expires = Timestamp();
    r->Length = 0;
    r->Hash.Signed = false;
    r->Attributes.reset();
  }

  // How many resources the rest of the text may hold, so that a large list is not copied
  // again and again while it grows: the written form takes about 1.2 KB for one. Only
  // address space is reserved; memory is touched as resources are read.
  size_t ResourceGuess() const {
    constexpr size_t kBytesPerResource = 1024;
    constexpr size_t kMaxGuess = size_t{1} << 20;
    return std::min(static_cast<size_t>(end_ - p_) / kBytesPerResource, kMaxGuess);
  }

  // The resource list at p_ ('['), read in pieces on threads, as ListOf would read it:
  // true with the list in `*dst` and p_ past it. The list is cut before elements that open
  // a line of their own indented as its first element is ("},\n" and that indentation and
  // "{"; a line feed is never inside a string), and each piece is read by a reader of its
  // own at the absolute offsets and the depth that one reader would have there. A piece
  // has to end exactly where the next begins, the last one with the list's ']'. When
  // anything is out of line (a failure, a cut that was not between two elements, a list
  // too short to be worth it), false with nothing changed: then ListOf reads the list, and
  // gives the failure, offset and all, of a single reader.
  template <class R>
  bool ResourcesInPieces(List<R>* dst) {
    const char* first = SkipWhiteSpace(p_ + 1, end_);
    const size_t rest = static_cast<size_t>(end_ - first);
    const size_t wanted = std::min(workers_, rest / piece_bytes.load(std::memory_order_relaxed));
    if (wanted < 2 || *first != '{') return false;
    const char* line = first;
    while (line > p_ + 1 && line[-1] == ' ') --line;
    if (line[-1] != '\n') return false;
    std::string cut = ",\n";
    cut.append(static_cast<size_t>(first - line), ' ');
    cut += '{';
    std::vector<const char*> starts{first};
    for (size_t k = 1; k < wanted; ++k) {
      const char* from = std::max(first + k * (rest / wanted), starts.back() + 1);
      if (from >= end_) break;
      const void* at = ::memmem(from, static_cast<size_t>(end_ - from), cut.data(), cut.size());
      if (at == nullptr) break;
      starts.push_back(static_cast<const char*>(at) + cut.size() - 1);
    }
    if (starts.size() < 2) return false;

    struct Piece {
      std::vector<R> items;
      std::vector<std::unique_ptr<CompactForm>> forms;  // of packed resources
      const char* end = nullptr;  // where the piece's reader stopped
      bool ok = false;
    };
    const size_t n = starts.size();
    std::vector<Piece> pieces(n);
    const std::string_view text(begin_, static_cast<size_t>(end_ - begin_));
    const int depth = depth_ + 1;  // inside the list
    auto read_piece = [&](size_t k) {
      Piece& piece = pieces[k];
      const char* stop = k + 1 < n ? starts[k + 1] : end_;
      DefinitionReader r(text);
      r.p_ = starts[k];
      r.depth_ = depth;
      r.forms_ = forms_ != nullptr ? &piece.forms : nullptr;
      r.passed_ = passed_;
      r.passed_from_ = starts[k];
      piece.items.reserve(static_cast<size_t>(stop - starts[k]) / 1024 + 1);
      for (;;) {
        if (r.p_ >= r.end_ || !r.ResourceRecord(&piece.items.emplace_back())) return;
        r.TellPassed();
        bool more = false;
        if (!r.Next(']', &more)) return;
        if (k + 1 < n) {
          if (!more || r.p_ > stop) return;  // the cut was not between two elements
          if (r.p_ == stop) break;
        } else if (!more) {
          break;
        }
      }
      piece.end = r.p_;
      piece.ok = true;
    };
    bool ok = RunOrdered(n, workers_, n, read_piece,
                         [&](size_t k) { return pieces[k].ok; });
    if (!ok) return false;
    size_t total = 0;
    for (const Piece& piece : pieces) total += piece.items.size();
    dst->emplace();
    (*dst)->reserve(total);
    for (Piece& piece : pieces) {
      std::move(piece.items.begin(), piece.items.end(), std::back_inserter(**dst));
      std::vector<R>().swap(piece.items);
      for (auto& form : piece.forms) forms_->push_back(std::move(form));
    }
    p_ = pieces.back().end;
    NoteFastPath(FastPath::kReadInPieces);
    return true;
  }

  template <class R>
  bool DefinitionObject(Vendrel* v, List<R>* resources) {
    return Members(kDefinitionKeys, [&](int field) {
      std::string_view key = kDefinitionKeys[field];
      ++fields_read_;
      switch (field) {
        case 0:
          // A string names the document's type; null leaves the field as it is.
          if (*p_ == '"') content_type_at_ = p_;
          return Text(&v->Content_type, key);
        case 1:
          return Text(&v->Title, key);
        case 2:
          return Text(&v->Uid, key);
        case 3:
          return Text(&v->Description, key);
        case 4:
          return Time(&v->Modified, key);
        case 5:
          return Text(&v->Publisher, key);
        case 6:
          return Text(&v->ContactPoint, key);
        case 7:
          return Text(&v->AccessLevel, key);
        case 8:
          return Text(&v->Rights, key);
        case 9:
          return ListOf(&v->Tags, key, [&](std::vector<std::string>* items) {
            return Text(&items->emplace_back(), key);
          });
        case 10:
          return Text(&v->License, key);
        case 11:
          return Text(&v->State, key);
        case 12:
          return Float(&v->Batch, key);
        case 13:
          return Text(&v->DescribedBy, key);
        case 14:
          return Text(&v->LandingPage, key);
        case 15:
          return Text(&v->Theme, key);
        case 16:
          if (workers_ > 1 && *p_ == '[' && FastPathOn(FastPath::kReadInPieces) &&
              ResourcesInPieces(resources)) {
            return true;
          }
          passed_from_ = p_;
          return ListOf(resources, key, [&](std::vector<R>* items) {
            if (items->empty()) items->reserve(ResourceGuess());
            if (!ResourceRecord(&items->emplace_back())) return false;
            TellPassed();
            return true;
          });
        default:
          return ListOf(&v->Custom, key, [&](std::vector<CustomValue>* items) {
            CustomValue& c = items->emplace_back(GenericValue());
            return Any(&std::get<GenericValue>(c));
          });
      }
    });
  }

  // Tells passed_ of the text read since it was last told, once that is long enough to be
  // worth a call.
  void TellPassed() {
    constexpr ptrdiff_t kPassedStep = ptrdiff_t{1} << 20;
    if (passed_ == nullptr || p_ - passed_from_ < kPassedStep) return;
    (*passed_)(passed_from_, p_);
    passed_from_ = p_;
  }

  static constexpr size_t kMaxForms = 8;
  static constexpr int kMaxFormTrials = 64;

  size_t workers_ = 1;
  size_t fields_read_ = 0;                // members of the definition's object that are fields
  const char* content_type_at_ = nullptr;  // its last content-type string, if any
  const TextPassed* passed_ = nullptr;
  const char* passed_from_ = nullptr;  // where the stretch not yet told of begins
  Attribute scratch_attribute_;  // the attribute being read for a CheckedResource
  // For packed resources: the record read before packing, where the forms made go (kept
  // by the caller), the forms this reader made, the one used last, and the resources a
  // form was made from to try.
  Resource scratch_;
  std::vector<std::unique_ptr<CompactForm>>* forms_ = nullptr;
  std::vector<const CompactForm*> own_forms_;
  const CompactForm* form_ = nullptr;
  int form_trials_ = 0;
};

}  // namespace

void SetPieceBytes(size_t bytes) { piece_bytes.store(bytes == 0 ? kPieceBytes : bytes); }

bool DecodeDefinition(std::string_view text, Vendrel* out, std::string* err, size_t workers,
                      const TextPassed* passed) {
  DefinitionReader r(text);
  r.set_workers(workers);
  r.set_passed(passed);
  if (r.Document(out, &out->Resources)) return true;
  *err = r.error();
  return false;
}

bool DecodePackedDefinition(std::string_view text, Vendrel* out, PackedList* resources,
                            std::string* err, size_t workers, const TextPassed* passed) {
  DefinitionReader r(text);
  r.set_workers(workers);
  if (FastPathOn(FastPath::kPacked)) r.set_forms(&resources->forms);
  r.set_passed(passed);
  if (r.Document(out, &resources->entries)) {
    if (!resources->forms.empty()) NoteFastPath(FastPath::kPacked);
    return true;
  }
  *err = r.error();
  return false;
}

bool DecodeCheckedResources(std::string_view text, List<CheckedResource>* out,
                            std::string* err, size_t workers, const TextPassed* passed,
                            List<CustomValue>* custom, std::string* uid) {
  DefinitionReader r(text);
  r.set_workers(workers);
  r.set_passed(passed);
  Vendrel rest;  // the members beside the resources, read as DecodeDefinition reads them
  if (r.Document(&rest, out)) {
    if (custom != nullptr) *custom = std::move(rest.Custom);
    if (uid != nullptr) *uid = std::move(rest.Uid);
    return true;
  }
  *err = r.error();
  return false;
}

}  // namespace vendrel
